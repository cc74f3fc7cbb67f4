#pragma once
// The main window ("main"): the onboarding flow until it is completed, then the navigation
// with the Transcribe page selected.
#include <QWidget>

#include <memory>

namespace platform::settings {
class UserDefaults;
}

namespace parlowen {

class ActiveModelManager;
class ContentView;
class OnboardingView;
class TranscriptionViewModel;

class MainWindow : public QWidget {
    Q_OBJECT

  public:
    static constexpr const char* hasCompletedOnboardingKey = "hasCompletedOnboarding";

    MainWindow(TranscriptionViewModel& viewModel, ActiveModelManager& activeModelManager,
               std::shared_ptr<platform::settings::UserDefaults> defaults,
               QWidget* parent = nullptr);

    // The navigation, once onboarding is completed; null before.
    ContentView* contentView() const { return contentView_; }
    // The first-start flow while it is shown; null after.
    OnboardingView* onboarding() const { return onboarding_; }
    // Marks onboarding completed and shows the navigation.
    void completeOnboarding();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void showContent();
    // Resizes to `size`, or less where the screen's free area is smaller with the window
    // manager's frame around the window, and moves a shown window whose frame now reaches past
    // an edge of that area back onto it, unless told to leave its place.
    void resizeWithinScreen(QSize size, bool place = true);
    // Fits the window to the screen again once the window manager has told of its frame.
    void fitOnceFramed();
    // The frame the window manager has told of so far; none before it framed the window.
    QMargins frameExtents() const;

    TranscriptionViewModel& viewModel_;
    ActiveModelManager& activeModelManager_;
    std::shared_ptr<platform::settings::UserDefaults> defaults_;
    OnboardingView* onboarding_ = nullptr;
    ContentView* contentView_ = nullptr;
    // Shown, and the window manager has not told its frame yet.
    bool awaitingFrame_ = false;
};

}  // namespace parlowen
