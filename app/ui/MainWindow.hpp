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

  private:
    void showContent();
    // Resizes to `size`, or less where the screen's free area is smaller, and moves a shown
    // window that now reaches past an edge of that area back onto it.
    void resizeWithinScreen(QSize size);

    TranscriptionViewModel& viewModel_;
    ActiveModelManager& activeModelManager_;
    std::shared_ptr<platform::settings::UserDefaults> defaults_;
    OnboardingView* onboarding_ = nullptr;
    ContentView* contentView_ = nullptr;
};

}  // namespace parlowen
