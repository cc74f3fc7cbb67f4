#pragma once
// One key of a combination drawn as a key cap: the key's name on a raised, rounded cap.
#include <QWidget>

namespace parlowen {

class KeyCapView : public QWidget {
    Q_OBJECT

  public:
    explicit KeyCapView(const QString& text, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

}  // namespace parlowen
