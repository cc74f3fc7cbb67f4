#pragma once
// The prompt menu: one row per prompt on black, the highlighted row with a green dot, bold
// white text and a grey background that stands out from the black (3:1), the active prompt
// with a green checkmark. Screen readers find it as a list of the prompts (MenuAccessibility).
#include <QColor>
#include <QPointer>
#include <QWidget>

#include <vector>

#include "MenuOverlayState.hpp"

namespace parlowen {

class MenuPromptItem;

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

    MenuOverlayState* menuState() const { return state_; }
    int rowCount() const;
    // Row i's whole name, as a screen reader says it.
    QString rowName(int index) const;
    // The object through which the accessibility bridge addresses row i; null outside the rows.
    QObject* accessibleRow(int index) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void relayout();
    void syncAccessibleRows();

    QPointer<MenuOverlayState> state_;
    std::vector<MenuPromptItem*> accessibleRows_;
    // The highlighted and the checked row as last drawn, to tell which row a change left.
    int shownSelected_ = 0;
    int shownActive_ = 0;
};

}  // namespace parlowen
