#pragma once
// The first-start flow: five steps under a progress bar (welcome, microphone, hotkey, first
// model, summary), one at a time and forward only. Its last button calls onComplete; the host
// then stores that the flow is done and shows the navigation. GUI thread only.
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QProgressBar;
class QVBoxLayout;

namespace parlowen {

class ModelsViewModel;
class TranscriptionViewModel;

class OnboardingView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int totalSteps = 5;
    static constexpr int flowWidth = 500;
    static constexpr int flowHeight = 420;

    // Makes its own models view model when none is given.
    OnboardingView(TranscriptionViewModel& viewModel, std::function<void()> onComplete,
                   std::unique_ptr<ModelsViewModel> modelsViewModel = nullptr,
                   QWidget* parent = nullptr);
    ~OnboardingView() override;

    int currentStep() const { return currentStep_; }
    // Any value: one outside 0…4 shows the welcome step.
    void setCurrentStep(int step);
    ModelsViewModel& modelsViewModel() const { return *modelsViewModel_; }
    // The step shown now.
    QWidget* stepView() const { return step_; }
    QProgressBar* progressBar() const { return progress_; }

  private:
    // Shows the current state once the event loop comes round again, so that several changes
    // in a row cost one rendering.
    void scheduleRender();
    void render(bool animate);
    QWidget* makeStep();
    // Why the model step has nothing to offer, when it says so: no downloader, or a model that
    // failed to load.
    std::optional<QString> modelStepFailure() const;
    // Gives the new step the focus: on the control named `focusedName` when it has one, else
    // on its main button.
    void focusStep(const QString& focusedName);

    TranscriptionViewModel& viewModel_;
    std::function<void()> onComplete_;
    std::unique_ptr<ModelsViewModel> modelsViewModel_;
    int currentStep_ = 0;
    int renderedStep_ = -1;  // the step shown, as currentStep_ was when it was made
    bool renderPending_ = false;
    QWidget* flow_ = nullptr;
    QVBoxLayout* flowLayout_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QWidget* step_ = nullptr;
};

}  // namespace parlowen
