#include "OnboardingView.hpp"

#include <QGraphicsOpacityEffect>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <algorithm>

#include "dictation/AudioRecorder.hpp"
#include "dictation/AudioRecording.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "hotkeys/HotkeyPreset.hpp"
#include "models/ActiveModelManager.hpp"
#include "ui/DoubleClickGuard.hpp"
#include "ui/FocusRing.hpp"
#include "ui/TabOrder.hpp"
#include "ui/TranscriptionViewModel.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/onboarding/AccessibilityStep.hpp"
#include "ui/onboarding/CompletionStep.hpp"
#include "ui/onboarding/MicrophoneStep.hpp"
#include "ui/onboarding/ModelDownloadStep.hpp"
#include "ui/onboarding/OnboardingStep.hpp"
#include "ui/onboarding/WelcomeStep.hpp"
#include "ui/pages/ModelsViewModel.hpp"

namespace parlowen {

OnboardingView::OnboardingView(TranscriptionViewModel& viewModel, std::function<void()> onComplete,
                               std::unique_ptr<ModelsViewModel> modelsViewModel, QWidget* parent)
    : QWidget(parent),
      viewModel_(viewModel),
      onComplete_(std::move(onComplete)),
      modelsViewModel_(modelsViewModel ? std::move(modelsViewModel)
                                       : std::make_unique<ModelsViewModel>()) {
    setObjectName("onboarding");
    ui::FocusRing::install();
    // Each step's main button sits where the last step's was.
    ui::DoubleClickGuard::install();
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    flow_ = new QWidget(this);
    flow_->setObjectName("onboardingFlow");
    flow_->setFixedWidth(flowWidth);
    outer->addWidget(flow_, 0, Qt::AlignCenter);

    flowLayout_ = new QVBoxLayout(flow_);
    flowLayout_->setContentsMargins(0, 0, 0, 0);
    flowLayout_->setSpacing(0);
    progress_ = new QProgressBar(flow_);
    progress_->setObjectName("stepProgress");
    progress_->setRange(0, totalSteps - 1);
    progress_->setTextVisible(false);
    // Drawn without text, so a screen reader gets its name and the step in words.
    progress_->setAccessibleName(tr("Onboarding progress"));
    auto* bar = new QVBoxLayout();
    bar->setContentsMargins(40, 20, 40, 0);
    bar->addWidget(progress_);
    flowLayout_->addLayout(bar);

    for (auto signal : {&TranscriptionViewModel::hasPermissionChanged,
                        &TranscriptionViewModel::micPermissionStatusChanged,
                        &TranscriptionViewModel::accessibilityStatusChanged,
                        &TranscriptionViewModel::hotkeyPresetChanged}) {
        connect(&viewModel_, signal, this, &OnboardingView::scheduleRender);
    }
    connect(modelsViewModel_.get(), &ModelsViewModel::changed, this,
            &OnboardingView::scheduleRender);
    connect(&viewModel_.activeModelManager(), &ActiveModelManager::lastActivationFailureChanged,
            this, &OnboardingView::scheduleRender);
    render(false);
}

OnboardingView::~OnboardingView() = default;

void OnboardingView::setCurrentStep(int step) {
    currentStep_ = step;
    render(true);
}

void OnboardingView::scheduleRender() {
    if (renderPending_) return;
    renderPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            renderPending_ = false;
            render(false);
        },
        Qt::QueuedConnection);
}

QWidget* OnboardingView::makeStep() {
    const auto next = [this](int step) { return [this, step] { setCurrentStep(step); }; };
    switch (currentStep_) {
        case 1: {
            std::weak_ptr<AudioRecording> recorder = viewModel_.audioRecorder();
            MicrophoneStep::Actions actions;
            actions.onRequestPermission = [recorder] {
                if (auto r = recorder.lock()) r->requestPermission();
            };
            actions.onOpenSettings = [this] {
                ui::openOrExplain(this, &AudioRecorder::openSystemSettings,
                                  ui::noSoundSettingsText());
            };
            actions.onNext = next(2);
            return new MicrophoneStep(viewModel_.hasPermission(), viewModel_.micPermissionStatus(),
                                      std::move(actions), flow_);
        }
        case 2:
            return new AccessibilityStep(
                viewModel_.accessibilityStatus(), viewModel_.hotkeyPreset(),
                [hotkeys = std::weak_ptr(viewModel_.hotkeyManager())] {
                    if (auto manager = hotkeys.lock()) manager->applicationDidActivate();
                },
                next(3), flow_);
        case 3:
            return new ModelDownloadStep(*modelsViewModel_, next(4), modelStepFailure(), flow_);
        case 4:
            return new CompletionStep(
                QString::fromStdString(spelledOutName(viewModel_.hotkeyPreset())),
                ModelDownloadStep::isModelReady(modelsViewModel_->models) ||
                    modelsViewModel_->parakeetDownloaded,
                [this] {
                    if (onComplete_) onComplete_();
                },
                flow_);
        default:
            return new WelcomeStep(next(1), flow_);
    }
}

std::optional<QString> OnboardingView::modelStepFailure() const {
    const ModelsViewModel& models = *modelsViewModel_;
    if (!models.downloader && models.error) return QString::fromStdString(*models.error);
    if (const auto& failed = viewModel_.activeModelManager().lastActivationFailure())
        return QString::fromStdString(*failed);
    return std::nullopt;
}

void OnboardingView::focusStep(const QString& focusedName) {
    QWidget* target = nullptr;
    if (!focusedName.isEmpty()) {
        auto* same = step_->findChild<QWidget*>(focusedName);
        if (ui::takesTabFocus(same, step_)) target = same;
    }
    if (auto* step = qobject_cast<OnboardingStep*>(step_); step && !target)
        target = step->mainButton();
    if (target) target->setFocus(Qt::OtherFocusReason);
}

void OnboardingView::render(bool animate) {
    progress_->setValue(std::clamp(currentStep_, 0, totalSteps - 1));
    if (currentStep_ < 0 || currentStep_ >= totalSteps) progress_->setValue(0);
    progress_->setAccessibleDescription(
        tr("Step %1 of %2").arg(progress_->value() + 1).arg(totalSteps));
    // A download's progress tick moves the model step's bar where it is: made anew, the step
    // would take the focus from the user's control at each tick.
    if (auto* models = qobject_cast<ModelDownloadStep*>(step_);
        models && renderedStep_ == currentStep_ &&
        models->showInPlace(*modelsViewModel_, modelStepFailure()))
        return;
    QWidget* old = step_;
    // A step shown again for a change of state keeps the focus on the control of the same name
    // (the user's Tab to "Skip" survives a failed download); anything else starts at the main
    // button.
    QString focusedName;
    if (QWidget* focus = window()->focusWidget();
        old && renderedStep_ == currentStep_ && focus && old->isAncestorOf(focus))
        focusedName = focus->objectName();
    renderedStep_ = currentStep_;
    step_ = makeStep();
    if (old) {
        // The layout hands back the old step's item, no longer its own.
        delete flowLayout_->replaceWidget(old, step_);
    } else {
        flowLayout_->addWidget(step_, 1);
    }
    // Shown first: the layout leaves hidden widgets out of its size.
    step_->show();
    focusStep(focusedName);
    if (old) {
        // Hidden once the focus is on the new step: hiding the focus first would send it
        // down the window's chain.
        old->hide();
        // The old step may be the sender of the click that got here.
        old->deleteLater();
    }
    // At least the flow's height; a step that needs more gets it rather than being squeezed.
    flowLayout_->invalidate();
    flow_->setFixedHeight(std::max(flowHeight, flowLayout_->sizeHint().height()));
    if (!animate) return;
    auto* effect = new QGraphicsOpacityEffect(step_);
    step_->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", step_);
    fade->setDuration(250);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    QWidget* shown = step_;
    connect(fade, &QPropertyAnimation::finished, shown,
            [shown] { shown->setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace parlowen
