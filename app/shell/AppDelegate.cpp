// The core's logging header declares a function named emit: it comes before Qt's macro.
#include "logging/CoreLogReceiver.hpp"
#include "quorvale/core/library.hpp"
#include "quorvale/core/logging.hpp"

#include "shell/AppDelegate.hpp"

#include <QPointer>

#include <utility>

#include <fmt/format.h>

#include "common/ErrorDescription.hpp"
#include "dictation/TranscriptionService.hpp"
#include "hotkeys/AccessibilityPermissionStatus.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/ModelService.hpp"
#include "shell/LaunchModelRestore.hpp"
#include "shell/ServiceContainer.hpp"
#include "system/CpuUsage.hpp"
#include "system/System.hpp"
#include "ui/TranscriptionViewModel.hpp"
#include "ui/overlays/NotchOverlayManager.hpp"
#include "update/Updater.hpp"

namespace parlowen {

// Missing options fall back to a new updater controller constructed with true and to the shared
// container.
AppDelegate::AppDelegate(AppDelegateOptions options, QObject* parent)
    : QObject(parent),
      updaterController_(options.updaterController
                             ? std::move(options.updaterController)
                             : std::make_shared<platform::update::UpdaterController>(true)),
      container_(options.container ? options.container : &ServiceContainer::shared()),
      log_(std::move(options.log)),
      initCoreLogging_(std::move(options.initCoreLogging)),
      quitWaitLimit_(options.quitWaitLimit) {
    // The default installs a CoreLogReceiver at Info level; a test can pass its own function and
    // skip the core library.
    if (!initCoreLogging_) {
        initCoreLogging_ = [] {
            quorvale::core::init_logging(std::make_shared<CoreLogReceiver>(),
                                         quorvale::core::LogLevel::Info);
        };
    }
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::log(LogSinkLevel level, const char* category, const std::string& message) const {
    if (log_) log_(level, category, message);
}

TranscriptionViewModel& AppDelegate::transcriptionViewModel() {
    // The container builds the view model only on the first call; every later call returns the
    // same object.
    if (!transcriptionViewModel_)
        transcriptionViewModel_ = container_->makeTranscriptionViewModel();
    return *transcriptionViewModel_;
}

void AppDelegate::applicationDidFinishLaunching() {
    log(LogSinkLevel::info, "Lifecycle", "App launch started");
    try {
        initCoreLogging_();
        log(LogSinkLevel::info, "Lifecycle", "Core logging initialized (minLevel: info)");
    } catch (...) {
        log(LogSinkLevel::error, "Lifecycle",
            "Failed to initialize Core logging: " + errorDescription(std::current_exception()));
    }
    log(LogSinkLevel::info, "Lifecycle", "QuorvaleCore version: " + quorvale::core::get_version());

    // Reads the saved engine and Whisper model before anything asks for them.
    ActiveModelManager::shared();

    auto& hotkeys = *container_->hotkeyManager();
    const auto status = hotkeys.accessibilityStatus();
    log(LogSinkLevel::info, "Hotkey", "Accessibility status: " + std::string(toString(status)));
    // Without accessibility permission the listener is not started here at all.
    if (status == AccessibilityPermissionStatus::authorized) {
        hotkeys.startListening();
        log(LogSinkLevel::info, "Hotkey", "Hotkey listener started");
    }

    // The call is made only so the container creates the text-action pipeline now.
    container_->textActionController();
    log(LogSinkLevel::info, "TextAction", "Text-action pipeline ready");

    startCPUMonitoring();
    log(LogSinkLevel::info, "Performance", "CPU monitoring started");

    // The models load after this returns, on the event loop.
    QPointer<AppDelegate> weak(this);
    // The zero-delay timer defers loading until the event loop runs. Because the timer's context
    // is this, it does not fire once the delegate is gone; the QPointer also covers the later
    // completion.
    QTimer::singleShot(0, this, [weak] {
        if (!weak) return;
        restoreModelsAtLaunch(
            weak->container_->dictation(), ActiveModelManager::shared(),
            [weak] {
                // The completion may arrive long after launch, so the delegate is checked again
                // before emitting.
                if (weak) emit weak->modelLoadingFinished();
            },
            weak->log_);
    });
}

void AppDelegate::applicationShouldTerminate(std::function<void()> proceed) {
    log(LogSinkLevel::info, "Lifecycle", "Quit requested");
    container_->hotkeyManager()->stopListening();
    const auto& pipeline = container_->dictation().transcriptionService();
    // With no pipeline, or nothing in flight, the quit proceeds at once.
    if (!pipeline || !pipeline->isTranscribing()) {
        proceed();
        return;
    }
    // After this, the running transcription is saved to history instead of being typed.
    pipeline->stopTyping();
    log(LogSinkLevel::info, "Lifecycle", "Quit waits for the transcription in flight to be saved");
    // Whichever comes first, the end of the transcription or the limit, proceeds; the context
    // takes the other one with it.
    auto* context = new QObject(this);
    auto pending = std::make_shared<std::function<void()>>(std::move(proceed));
    // Both the signal and the timer call finish, and the first call empties pending so the second
    // returns. For example, if the transcription ends at 5 s, proceed runs then, the context is
    // deleted, and the 60 s timer never fires.
    auto finish = [context, pending] {
        if (!*pending) return;
        const auto run = std::exchange(*pending, nullptr);
        context->deleteLater();
        run();
    };
    // Queued: the pipeline's completion, which saved the row, has run to its end first.
    connect(
        pipeline.get(), &TranscriptionServiceProtocol::isTranscribingChanged, context,
        [finish](bool transcribing) {
            // Only the change to not transcribing counts.
            if (!transcribing) finish();
        },
        Qt::QueuedConnection);
    // The lambda may capture this because the context, and so the timer, never outlives the
    // delegate.
    QTimer::singleShot(quitWaitLimit_, context, [this, finish] {
        log(LogSinkLevel::warning, "Lifecycle",
            fmt::format("The transcription in flight did not end within {} s; quitting without it",
                        std::chrono::duration_cast<std::chrono::seconds>(quitWaitLimit_).count()));
        finish();
    });
}

void AppDelegate::applicationWillTerminate() {
    log(LogSinkLevel::info, "Lifecycle", "App terminating");
    // A load still under way did not end the process: the next launch may load that model.
    container_->dictation().modelService()->abandonLoads();
    // Destroying the timer stops the periodic resource log.
    cpuTimer_.reset();
    container_->hotkeyManager()->stopListening();
    const auto& notch = container_->notchOverlayManager();
    // The overlay is hidden only when its controller has been created.
    if (notch->controller()) notch->hide();
}

void AppDelegate::startCPUMonitoring() {
    cpuSampler_ = std::make_unique<platform::system::CpuUsageSampler>();
    cpuTimer_ = std::make_unique<QTimer>();
    // With 30 000 ms, one resource line is logged every 30 s.
    cpuTimer_->setInterval(resourceMonitorIntervalMs);
    QPointer<AppDelegate> weak(this);
    connect(cpuTimer_.get(), &QTimer::timeout, this, [weak] {
        if (weak) weak->logResourceUsage();
    });
    cpuTimer_->start();
}

void AppDelegate::logResourceUsage() {
    const auto threads = platform::system::processThreadCount();
    // When the thread count cannot be read, the whole line is skipped.
    if (!threads) return;
    // CPU is reported as 0 when there is no sampler or the sample fails.
    const double cpu = cpuSampler_ ? cpuSampler_->sample().value_or(0.0) : 0.0;
    // Bytes become MiB: 524 288 000 bytes divided by 1 048 576 gives 500 MB.
    const double memory =
        static_cast<double>(platform::system::residentMemoryBytes().value_or(0)) / 1'048'576.0;
    log(LogSinkLevel::info, "Performance",
        fmt::format("CPU: {:.1f}%, Memory: {:.0f} MB, Threads: {}", cpu, memory, *threads));
}

}  // namespace parlowen
