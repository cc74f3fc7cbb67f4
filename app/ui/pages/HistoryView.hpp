#pragma once
// The History page: saved transcripts newest first, one card each, loaded page by page, with a
// search as the user types, copy and delete per card and "Clear All" after a confirmation.
// Everything listed comes from the dictation view model; cards are built as they scroll into
// view.
#include <QWidget>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace parlowen {

class HistoryCard;
namespace ui {
class ErrorBanner;
}
class TranscriptionViewModel;

class HistoryView : public QWidget {
    Q_OBJECT

  public:
    explicit HistoryView(TranscriptionViewModel& viewModel, QWidget* parent = nullptr);

    QString searchText() const;
    void setSearchText(const QString& text);
    // The cards built so far, in list order.
    std::vector<HistoryCard*> cards() const;
    // The open "Clear History" question, if any.
    QMessageBox* clearConfirmation() const { return confirmation_; }
    QPushButton* loadMoreButton() const { return loadMore_; }

    // The actions of the page's controls.
    void loadMore();
    void clearSearch();
    void askToClear();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildHeader();
    void buildSearchRow();
    void buildContent();
    void refresh();
    void showError();
    void rebuildCards();
    // Builds further cards until the built ones reach past the visible area; not while the
    // list changes, whose own scroll and focus changes come here.
    void buildVisibleCards();
    // Builds further cards until the built ones reach past the visible area, and at least
    // `atLeast` of them.
    void buildCards(std::size_t atLeast = 0);
    // Gives the focus to the card at `place` of the list (the last card when there are fewer),
    // to its control named `control` if it has one, else to its first; with no card, to the
    // search field.
    void focusCard(std::size_t place, const QString& control);

    TranscriptionViewModel& viewModel_;

    QLabel* countLabel_ = nullptr;
    QPushButton* clearAll_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QToolButton* clearSearch_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QLabel* emptyIcon_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptySubtitle_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* cardList_ = nullptr;
    QPushButton* loadMore_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
    ui::ErrorBanner* errorBanner_ = nullptr;

    // Cards by transcript id, reused while their transcript stays the same.
    std::map<std::int64_t, HistoryCard*> cardsById_;
    std::vector<HistoryCard*> order_;
    std::size_t built_ = 0;
    // The list is being changed (rebuilt, or cards added to it).
    bool busy_ = false;
    // The place in the list of the first card that "Load More" asked for, when the button had
    // the focus: that card takes the focus once it is listed.
    std::optional<std::size_t> focusOnArrival_;
};

}  // namespace parlowen
