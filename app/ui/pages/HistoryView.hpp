#pragma once
// The History page: saved transcripts newest first, one card each, loaded page by page, with a
// search as the user types, copy and delete per card and "Clear All" after a confirmation.
// Everything listed comes from the dictation view model; cards are built as they scroll into
// view.
#include <QWidget>

#include <cstdint>
#include <map>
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
    // Builds further cards until the built ones reach past the visible area.
    void buildVisibleCards();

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
};

}  // namespace parlowen
