#pragma once
// The onboarding's model step: says a Whisper model is ready, or offers the first base model
// that is not on disk yet, or, with nothing to offer, why (or "Loading models...").
#include <optional>
#include <string>
#include <vector>

#include "quorvale/core/types.hpp"
#include "ui/onboarding/OnboardingStep.hpp"

namespace parlowen {

class ModelsViewModel;
class OnboardingModelCard;

class ModelDownloadStep : public OnboardingStep {
    Q_OBJECT

  public:
    enum class Controls { ready, offer, empty };

    // Any catalogue model on disk counts.
    static bool isModelReady(const std::vector<quorvale::core::ModelInfoWithStatus>& models);
    // The first entry whose file name contains "base" and that is not on disk.
    static std::optional<quorvale::core::ModelInfoWithStatus> offeredModel(
        const std::vector<quorvale::core::ModelInfoWithStatus>& models);
    static Controls controlsFor(const std::vector<quorvale::core::ModelInfoWithStatus>& models);

    // `failure`, when set, is shown instead of "Loading models..." when nothing can be offered:
    // why the catalogue is empty, or the last model activation that failed.
    ModelDownloadStep(ModelsViewModel& viewModel, std::function<void()> onNext,
                      std::optional<QString> failure = std::nullopt, QWidget* parent = nullptr);

    // Shows the state in place when only the download's progress differs from what the step
    // shows (a tick arrives several times a second), so the focus stays where the user put it;
    // false when the step is to be made anew.
    bool showInPlace(const ModelsViewModel& viewModel, const std::optional<QString>& failure);

  private:
    // What the step shows of the view model and the failure, all but the download's progress.
    struct Shape {
        Controls controls = Controls::empty;
        std::optional<quorvale::core::ModelInfoWithStatus> offered;
        bool downloading = false;
        std::optional<std::string> error;  // beside the card
        std::optional<QString> failure;    // with nothing to offer
        bool operator==(const Shape&) const = default;
    };
    static Shape shapeOf(const ModelsViewModel& viewModel, const std::optional<QString>& failure);

    Shape shape_;
    OnboardingModelCard* card_ = nullptr;
};

}  // namespace parlowen
