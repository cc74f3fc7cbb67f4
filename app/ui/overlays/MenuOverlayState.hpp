#pragma once
// What the prompt menu draws: the prompt names, the highlighted row and the checked row.
// Assignments notify only when they change a value.
#include <QObject>
#include <string>
#include <vector>

namespace parlowen {

class MenuOverlayState : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        int selectedIndex READ selectedIndex WRITE setSelectedIndex NOTIFY selectedIndexChanged)
    Q_PROPERTY(int activeIndex READ activeIndex WRITE setActiveIndex NOTIFY activeIndexChanged)

  public:
    using QObject::QObject;

    int selectedIndex() const { return selectedIndex_; }
    int activeIndex() const { return activeIndex_; }
    const std::vector<std::string>& items() const { return items_; }

    void setSelectedIndex(int index);
    void setActiveIndex(int index);
    void setItems(std::vector<std::string> items);

    // Move the highlight one row, stopping at the ends.
    void moveUp();
    void moveDown();

  signals:
    void selectedIndexChanged();
    void activeIndexChanged();
    void itemsChanged();

  private:
    int selectedIndex_ = 0;
    int activeIndex_ = 0;
    std::vector<std::string> items_;
};

}  // namespace parlowen
