/*
 * Hands the core audio processor the voice-activity model path and reports whether that succeeded.
 * setup checks that the file exists, passes the path to the processor, and only then sets isReady_
 * and emits isReadyChanged. vadModelPath returns nothing until that point. A failure is logged and
 * leaves the service not ready, so a later setup call tries again.
 */
#include "models/VadService.hpp"

#include <filesystem>
#include <system_error>

#include "common/ErrorDescription.hpp"
#include "common/SupportPaths.hpp"
#include "quorvale/core/audio/processor.hpp"

namespace parlowen {

namespace {
constexpr const char* kCategory = "VAD";
}

VadService::VadService(std::shared_ptr<quorvale::core::AudioProcessor> processor,
                       PathProvider modelPath, LogSink log, QObject* parent)
    : VadServiceProtocol(parent),
      processor_(std::move(processor)),
      modelPath_(modelPath ? std::move(modelPath)
                           : PathProvider([] { return parlowen::vadModelPath(); })),
      log_(std::move(log)) {}

std::optional<std::string> VadService::vadModelPath() const {
    if (!isReady_) return std::nullopt;
    return modelPath_();
}

void VadService::setup() {
    if (isReady_) return;
    const std::string path = modelPath_();
    std::error_code ec;
    // The error_code overload turns a filesystem error into "missing" instead of throwing.
    if (!std::filesystem::exists(path, ec)) {
        if (log_)
            log_(LogSinkLevel::error, kCategory, "VAD model not found in bundle or downloads");
        return;
    }
    try {
        processor_->set_vad_model_path(path);
    } catch (...) {
        if (log_) {
            log_(LogSinkLevel::error, kCategory,
                 "VAD configuration failed: " + errorDescription(std::current_exception()));
        }
        return;
    }
    isReady_ = true;
    emit isReadyChanged(true);
    if (log_) log_(LogSinkLevel::info, kCategory, "VAD model configured: " + path);
}

}  // namespace parlowen
