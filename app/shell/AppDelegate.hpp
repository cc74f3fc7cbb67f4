#pragma once
// Start-up and shutdown of the application: the updater, the service container, the one
// dictation view model, the launch sequence (core logging, hotkeys, resource monitor, model
// loading) and what termination stops. GUI thread only.
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

#include "logging/LogSink.hpp"

namespace platform::system {
class CpuUsageSampler;
}
namespace platform::update {
class UpdaterController;
}

namespace parlowen {

class ServiceContainer;
class TranscriptionViewModel;

struct AppDelegateOptions {
    // ServiceContainer::shared() when null; otherwise it must outlive the delegate.
    ServiceContainer* container = nullptr;
    std::shared_ptr<platform::update::UpdaterController> updaterController;
    LogSink log = debugLogSink();
    // Installs the core library's log forwarding; the real one when empty.
    std::function<void()> initCoreLogging;
    // How long a quit waits for a transcription in flight: a stuck engine must not keep the
    // process alive.
    std::chrono::milliseconds quitWaitLimit = std::chrono::seconds(60);
};

class AppDelegate : public QObject {
    Q_OBJECT

  public:
    static constexpr int resourceMonitorIntervalMs = 30'000;

    explicit AppDelegate(AppDelegateOptions options = {}, QObject* parent = nullptr);
    ~AppDelegate() override;

    platform::update::UpdaterController& updaterController() { return *updaterController_; }
    ServiceContainer& container() { return *container_; }
    // Where the delegate's own lines go (the debug log unless a test says otherwise).
    const LogSink& logSink() const { return log_; }
    // Created on first read through the container, then kept.
    TranscriptionViewModel& transcriptionViewModel();

    void applicationDidFinishLaunching();
    // A quit asks first. No new dictation starts; a transcription in flight is saved to the
    // history (no longer typed), then `proceed` runs: at once when nothing is in flight, and
    // after the quit wait limit at the latest.
    void applicationShouldTerminate(std::function<void()> proceed);
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }

    void startCPUMonitoring();
    void logResourceUsage();
    bool isMonitoring() const { return cpuTimer_ != nullptr; }

  signals:
    // The launch's model loading has ended ("Model loading complete").
    void modelLoadingFinished();

  private:
    void log(LogSinkLevel level, const char* category, const std::string& message) const;

    std::shared_ptr<platform::update::UpdaterController> updaterController_;
    ServiceContainer* container_;
    std::unique_ptr<TranscriptionViewModel> transcriptionViewModel_;
    std::unique_ptr<QTimer> cpuTimer_;
    std::unique_ptr<platform::system::CpuUsageSampler> cpuSampler_;
    LogSink log_;
    std::function<void()> initCoreLogging_;
    std::chrono::milliseconds quitWaitLimit_;
};

}  // namespace parlowen
