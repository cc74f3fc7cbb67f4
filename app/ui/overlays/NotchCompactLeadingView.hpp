#pragma once
// Compact content of the recording overlay: a green dot that pulses (leading side).
#include <QColor>
#include <QTimer>
#include <QWidget>

namespace parlowen {

class NotchCompactLeadingView : public QWidget {
    Q_OBJECT

  public:
    static inline const QColor primaryGreen = QColor::fromRgbF(0.20f, 0.85f, 0.40f);

    // phase: added to the pulse's angle, so the two sides pulse out of step.
    explicit NotchCompactLeadingView(QWidget* parent = nullptr, double phase = 0.0);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    double phase_;
    QTimer timer_;
};

}  // namespace parlowen
