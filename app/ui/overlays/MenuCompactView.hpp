#pragma once
// Compact content of the prompt menu, on both sides: a still green dot.
#include <QColor>
#include <QWidget>

namespace parlowen {

class MenuCompactView : public QWidget {
    Q_OBJECT

  public:
    static inline const QColor accentColor = QColor::fromRgbF(0.20f, 0.85f, 0.40f);

    using QWidget::QWidget;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

using MenuCompactLeadingView = MenuCompactView;
using MenuCompactTrailingView = MenuCompactView;

}  // namespace parlowen
