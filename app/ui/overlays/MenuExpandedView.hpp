#pragma once
// The prompt menu: one row per prompt on black, the highlighted row with a green dot, bold
// white text and a grey background that stands out from the black (3:1), the active prompt
// with a green checkmark.
#include <QColor>
#include <QPointer>
#include <QWidget>

#include "MenuOverlayState.hpp"

namespace parlowen {

class MenuExpandedView : public QWidget {
    Q_OBJECT

  public:
    static inline const QColor selectedColor = QColor::fromRgbF(0.17f, 0.70f, 0.33f);
    static inline const QColor activeColor = QColor::fromRgbF(0.20f, 0.85f, 0.40f);

    explicit MenuExpandedView(MenuOverlayState* state, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    // The rectangle of row i in this widget, and of its name, for tests.
    QRect rowRect(int index) const;
    QRect textRect(int index) const;
    // The name as row i draws it: whole, or elided when its row has no room for it.
    QString shownName(int index) const;
    // The opacity of the white highlight behind the selected row.
    static constexpr double highlightOpacity = 0.4;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void relayout();

    QPointer<MenuOverlayState> state_;
};

}  // namespace parlowen
