#pragma once
// The prompt menu as a screen reader meets it: a list named "Prompts" with one item per prompt,
// named after it. The highlighted row is the selected and focused item, the active prompt the
// checked one; moving the highlight or the checkmark tells the accessibility bridge, so a
// screen reader announces the move. The menu draws its rows itself, so Qt has nothing to expose
// for them on its own: each row has a small object that the bridge addresses instead.
#include <QObject>
#include <QPointer>
#include <QString>

namespace parlowen {

class MenuExpandedView;

// One row of the prompt menu, as the accessibility bridge addresses it. Its name, place and
// states are read from the view when asked.
class MenuPromptItem : public QObject {
    Q_OBJECT

  public:
    MenuPromptItem(MenuExpandedView* view, int index);
    MenuExpandedView* view() const { return view_; }
    int index() const { return index_; }

  private:
    QPointer<MenuExpandedView> view_;
    int index_;
};

namespace menu_accessibility {

// The list's name, as a screen reader says it.
QString listName();

// Makes Qt build the accessible interfaces of the menu and its rows; once per process, any
// later call does nothing.
void install();

// Tell the accessibility bridge what changed in `view`'s menu (nothing is sent while no
// assistive technology listens).
void highlightMoved(MenuExpandedView* view, int from, int to);
void activeMoved(MenuExpandedView* view, int from, int to);
void rowAdded(MenuPromptItem* row);
void rowRemoved(MenuPromptItem* row);
// The menu came on screen: its highlighted row takes the focus, as a menu's first item does.
void shown(MenuExpandedView* view);

}  // namespace menu_accessibility
}  // namespace parlowen
