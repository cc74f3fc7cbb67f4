#pragma once
// The Debug Log page: the application log, refreshed every two seconds while the page is shown,
// filtered by level, category and text, with copying of the selected rows, the log file shown
// in the file manager, clearing, and the switch that turns logging on and off.
#include <QWidget>

#include <memory>

#include "DebugLogViewModel.hpp"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QMessageBox;
class QPushButton;
class QTimer;

namespace parlowen {

class DebugLogListModel;

class DebugLogView : public QWidget {
    Q_OBJECT

  public:
    // The page over the shared application log when no view model is given.
    explicit DebugLogView(std::unique_ptr<DebugLogViewModel> viewModel = {},
                          QWidget* parent = nullptr);
    ~DebugLogView() override;

    DebugLogViewModel& viewModel() const { return *viewModel_; }
    QListView* list() const { return list_; }
    QTimer* refreshTimer() const { return timer_; }
    // The open "Clear all log entries?" question, if any.
    QMessageBox* clearConfirmation() const { return confirmation_; }

    // Shows the log file in the file manager.
    void revealLogFile();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void buildHeader();
    void buildNotice();
    void buildFilterBar();
    void buildList();
    void showEntries();
    void updateCategories();
    void updateCounts();
    void updateLoggingSwitch();
    void restoreSelection();
    void askToClear();

    std::unique_ptr<DebugLogViewModel> viewModel_;
    DebugLogListModel* model_ = nullptr;
    QTimer* timer_ = nullptr;
    bool restoringSelection_ = false;
    // Whether the list follows new entries: it was scrolled to its end.
    bool followEnd_ = true;
    bool resettingList_ = false;

    QLabel* countLabel_ = nullptr;
    QCheckBox* loggingSwitch_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QAction* copyAction_ = nullptr;
    QPushButton* revealButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QWidget* notice_ = nullptr;
    QComboBox* levelPicker_ = nullptr;
    QComboBox* categoryPicker_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QListView* list_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
};

}  // namespace parlowen
