#pragma once
// The main window's content: a sidebar of the pages in their sections, and the selected page.
#include <QWidget>

#include <map>
#include <optional>

#include "NavigationItem.hpp"

class QSplitter;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace parlowen {

class ActiveModelManager;
class TranscriptionViewModel;

class ContentView : public QWidget {
    Q_OBJECT

  public:
    // The least room the window gives its content, also while a page needs less.
    static constexpr int minimumWidth = 600;
    static constexpr int minimumHeight = 500;

    ContentView(TranscriptionViewModel& viewModel, ActiveModelManager& activeModelManager,
                std::optional<NavigationItem> selectedItem = NavigationItem::transcribe,
                QWidget* parent = nullptr);

    std::optional<NavigationItem> selectedItem() const { return selectedItem_; }
    void setSelectedItem(std::optional<NavigationItem> item);

    QTreeWidget* sidebar() const { return sidebar_; }
    // The page shown in the detail area.
    QWidget* currentPage() const;

    // At least minimumWidth × minimumHeight, and as much as the sidebar and the page shown
    // need: a window narrower than a page's layout would draw its controls over each other.
    QSize minimumSizeHint() const override;

  signals:
    void selectedItemChanged();

  protected:
    bool focusNextPrevChild(bool next) override;

  private:
    QWidget* pageFor(NavigationItem item);
    void showSelection();

    TranscriptionViewModel& viewModel_;
    ActiveModelManager& activeModelManager_;
    std::optional<NavigationItem> selectedItem_;
    QSplitter* splitter_ = nullptr;
    QTreeWidget* sidebar_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QWidget* noSelection_ = nullptr;
    std::map<NavigationItem, QTreeWidgetItem*> rows_;
    std::map<NavigationItem, QWidget*> pages_;
};

}  // namespace parlowen
