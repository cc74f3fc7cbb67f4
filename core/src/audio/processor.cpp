#include "quorvale/core/audio/processor.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <ggml-backend.h>

#include "audio/logits_watch.hpp"
#include "audio/model_file_loader.hpp"
#include "audio/whisper_calls.hpp"
#include "audio/whisper_log.hpp"
#include "call.hpp"
#include "models/file_io.hpp"
#include "quorvale/core/audio/hallucination_filter.hpp"
#include "quorvale/core/audio/resampler.hpp"
#include "system/System.hpp"
#include "text.hpp"

namespace quorvale::core {

namespace detail {

// One loaded model: the context and the decoding state made from it, freed state first.
struct LoadedWhisperModel {
    struct ContextDeleter {
        void operator()(whisper_context* c) const { whisper_free(c); }
    };
    struct StateDeleter {
        void operator()(whisper_state* s) const { whisper_free_state(s); }
    };
    std::unique_ptr<whisper_context, ContextDeleter> context;
    std::unique_ptr<whisper_state, StateDeleter> state;
    bool multilingual = true;
};

std::shared_ptr<AudioProcessor> ProcessorAccess::create(WhisperCalls calls) {
    return std::make_shared<AudioProcessor>(AudioProcessor::Private{},
                                            std::make_unique<const WhisperCalls>(std::move(calls)));
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvale_core::audio::processor";

constexpr float kSampleRate = 16000.0f;
constexpr std::size_t kMaxSamples = 28'800'000;  // 30 minutes
constexpr float kMaxMinutes = 30.0f;
constexpr std::size_t kMinimumSamples = 19'200;  // 1.2 s
constexpr std::size_t kMaxLeadingSilence = 2'400;
constexpr float kEnergyThreshold = 0.005f;
constexpr float kShortModeSeconds = 5.0f;
constexpr int kMaxThreads = 4;
constexpr int kBeamSize = 5;
constexpr float kVadThreshold = 0.55f;
constexpr std::string_view kNoContext = "Failed to create a new whisper context.";

using Model = std::shared_ptr<detail::LoadedWhisperModel>;

// The settings a transcription runs with, read once as it starts.
struct Snapshot {
    Model model;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    std::optional<std::string> vadModelPath;
};

// The two mutexes stand for one: a fault under either leaves both broken.
template <typename F>
decltype(auto) locked(PoisonMutex& mutex, PoisonMutex& partner, F&& body) {
    try {
        return withLock(mutex, std::forward<F>(body));
    } catch (const CoreError&) {
        throw;
    } catch (...) {
        partner.markPoisoned();
        throw;
    }
}

template <typename P, typename F>
decltype(auto) lockedOr(PoisonMutex& mutex, PoisonMutex& partner, P&& onPoisoned, F&& body) {
    try {
        return withLockOr(mutex, std::forward<P>(onPoisoned), std::forward<F>(body));
    } catch (const CoreError&) {
        throw;
    } catch (...) {
        partner.markPoisoned();
        throw;
    }
}

// A getter of one optional setting: absent when the mutex is broken.
std::optional<std::string> readSetting(std::string_view operation, PoisonMutex& mutex,
                                       PoisonMutex& partner,
                                       const std::optional<std::string>& field) {
    return detail::runOperation(kTarget, operation, [&] {
        return lockedOr(
            mutex, partner, [] { return std::optional<std::string>{}; }, [&] { return field; });
    });
}

// Stores one optional setting; a broken mutex drops the value and answers false.
bool storeSetting(PoisonMutex& mutex, PoisonMutex& partner, std::optional<std::string>& field,
                  const std::optional<std::string>& value) {
    return lockedOr(
        mutex, partner, [] { return false; },
        [&] {
            field = value;
            return true;
        });
}

int decodingThreads() {
    static const int threads =
        std::clamp(platform::system::libraryComputeThreads(), 1, kMaxThreads);
    return threads;
}

// what is "Model path" or "VAD model path".
void requireRegularFile(const std::string& path, std::string_view what) {
    std::error_code ec;
    // A NUL would cut the path short at the system call, so such a path names no file.
    const bool exists = path.find('\0') == std::string::npos && fs::exists(fs::path(path), ec);
    if (!exists) {
        throw CoreError::invalidArgument(fmt::format("{} does not exist: {}", what, path));
    }
    if (!fs::is_regular_file(fs::path(path), ec)) {
        throw CoreError::invalidArgument(fmt::format("{} is not a file: {}", what, path));
    }
}

void refuseNul(const std::optional<std::string>& value, std::string_view what) {
    if (value && value->find('\0') != std::string::npos) {
        throw InternalFailure(fmt::format("{} contains a NUL character", what));
    }
}

// The model file, opened once: the check and whisper.cpp read this one descriptor. A file
// that is no longer there or no longer a regular file is refused as the path checks refuse it.
platform::files::RegularFile openModelFile(const std::string& path) {
    try {
        return detail::openRegularFile(path);
    } catch (const std::system_error& e) {
        if (detail::isNotRegularFile(e)) {
            throw CoreError::invalidArgument(fmt::format("Model path is not a file: {}", path));
        }
        if (e.code().value() == ENOENT) {
            throw CoreError::invalidArgument(fmt::format("Model path does not exist: {}", path));
        }
        throw CoreError::modelLoadFailed(
            fmt::format("Failed to open the model file: {}", detail::osError(e.code().value())));
    }
}

// whisper.cpp allocates the weights in one buffer and aborts the process when it gets none:
// the same allocation is tried first and given back at once (untouched, it costs nothing), so
// a model this process cannot hold is refused instead. The margin leaves room for what
// whisper.cpp allocates beside the weights before it reads them. With Linux's default
// overcommit the kernel answers whisper.cpp's allocation a moment later as it answers this one.
void requireWeightMemory(std::uint64_t weightBytes) {
    constexpr std::uint64_t kMargin = 64ull << 20;
    // ggml's CPU buffers are aligned to 64 bytes.
    constexpr std::size_t kAlignment = 64;
    void* probe = nullptr;
    const std::uint64_t wanted = weightBytes + kMargin;
    if (wanted > std::numeric_limits<std::size_t>::max() ||
        ::posix_memalign(&probe, kAlignment, static_cast<std::size_t>(wanted)) != 0) {
        throw CoreError::modelLoadFailed(fmt::format(
            "the model needs {} MB of memory for its weights, more than can be allocated",
            (weightBytes + 999'999) / 1'000'000));
    }
    std::free(probe);
}

std::string modelName(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    if (name.empty() || name == "." || name == ".." || detail::toValidUtf8(name) != name) {
        return "unknown";
    }
    return name;
}

// Some("name") with quotes and backslashes escaped, or None.
std::string debugForm(const std::optional<std::string>& name) {
    if (!name) return "None";
    std::string out = "Some(\"";
    for (char c : *name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// Where ggml computes, as this build has it: the GPU devices of its back ends, else the CPU.
std::string computeDevicesText() {
    std::string gpus;
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_GPU) continue;
        if (!gpus.empty()) gpus += ", ";
        gpus += ggml_backend_dev_description(device);
    }
    return gpus.empty() ? "Running on the CPU (no GPU back end in this whisper.cpp build)"
                        : "GPU acceleration enabled: " + gpus;
}

whisper_context_params contextParams() {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = true;
    params.flash_attn = true;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_mem_size = std::size_t{128} * 1024 * 1024;
    return params;
}

// The returned parameters point into snapshot's strings.
whisper_full_params decodingParams(const Snapshot& snapshot, bool shortMode) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.beam_search.beam_size = kBeamSize;
    params.beam_search.patience = -1.0f;
    params.n_threads = decodingThreads();
    params.language = nullptr;
    if (snapshot.language) {
        QC_INFO(kTarget, "Using fixed language: \"{}\"", *snapshot.language);
        params.language = snapshot.language->c_str();
    }
    // An English-only model can only write English; left to detect, whisper.cpp would run the
    // encoder once more just to find that out. (For a multilingual model detection stays an
    // encoder run of its own: whisper_full encodes every window itself and takes no encoder
    // output from outside.)
    if (!snapshot.model->multilingual) {
        QC_DEBUG(kTarget, "English-only model: decoding as \"en\"");
        params.language = "en";
    }
    params.translate = false;
    params.no_context = true;
    params.single_segment = shortMode;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.token_timestamps = false;
    params.max_len = 0;
    params.audio_ctx = 0;
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.temperature = 0.2f;
    params.temperature_inc = 0.2f;
    params.entropy_thold = 2.4f;
    params.logprob_thold = -1.0f;
    params.no_speech_thold = 0.3f;
    if (snapshot.prompt) {
        QC_INFO(kTarget, "Using initial prompt: \"{}\"", *snapshot.prompt);
        params.initial_prompt = snapshot.prompt->c_str();
    }
    if (snapshot.vadModelPath) {
        QC_INFO(kTarget, "Enabling VAD with model: {}", *snapshot.vadModelPath);
        params.vad_model_path = snapshot.vadModelPath->c_str();
        params.vad_params.threshold = kVadThreshold;
        params.vad_params.min_speech_duration_ms = 250;
        params.vad_params.min_silence_duration_ms = 500;
        params.vad_params.max_speech_duration_s = std::numeric_limits<float>::max();
        params.vad_params.speech_pad_ms = 160;
        params.vad_params.samples_overlap = 0.1f;
        params.vad = true;
    }
    return params;
}

std::string inferenceFailure(int result) {
    switch (result) {
        case -1:
            return "Failed to calculate the spectrogram for some reason.";
        case 7:
            return "Failed to run the encoder.";
        case 8:
            return "Failed to run the decoder.";
        default:
            return fmt::format(
                "Generic whisper error. Varies depending on the function. "
                "Error code: {}",
                result);
    }
}

// Loudness of the recording as it came in: non-finite samples count as silence and the rest
// as at most full scale.
struct Level {
    float sum = 0.0f;
    float peak = 0.0f;
};

Level recordedLevel(const std::vector<float>& samples) {
    Level level;
    for (float s : samples) {
        const float magnitude = std::isfinite(s) ? std::min(std::fabs(s), 1.0f) : 0.0f;
        level.sum += magnitude;
        level.peak = std::max(level.peak, magnitude);
    }
    return level;
}

// Short recordings get a little silence before and the rest after, up to the minimum length.
std::vector<float> padded(std::vector<float> normalized) {
    const std::size_t n = normalized.size();
    if (n >= kMinimumSamples) return normalized;
    const std::size_t pre = std::min(kMinimumSamples - n, kMaxLeadingSilence);
    const std::size_t post = kMinimumSamples - n - pre;
    std::vector<float> buffer(kMinimumSamples, 0.0f);
    std::copy(normalized.begin(), normalized.end(), buffer.begin() + static_cast<long>(pre));
    QC_DEBUG(kTarget, "Padded audio from {} to {} samples (pre: {}, post: {})", n, kMinimumSamples,
             pre, post);
    return buffer;
}

std::string joinSegments(const detail::WhisperCalls& calls, whisper_state* state, int count,
                         float duration) {
    std::string result;
    for (int i = 0; i < count; ++i) {
        const char* raw = calls.segmentText(state, i);
        const std::string text = detail::toValidUtf8(raw != nullptr ? raw : "");
        const std::optional<std::string> kept = is_hallucination(text, duration);
        if (!kept) {
            QC_INFO(kTarget, "⚠️ Filtered segment as hallucination (audio: {:.1f}s): '{}'",
                    duration, detail::trimWhiteSpace(text));
            continue;
        }
        if (!result.empty() && result.back() != ' ' && (kept->empty() || kept->front() != ' ')) {
            result += ' ';
        }
        result += *kept;
    }
    return detail::collapseWhiteSpace(result);
}

}  // namespace

AudioProcessor::AudioProcessor(Private, std::unique_ptr<const detail::WhisperCalls> calls)
    : calls_(std::move(calls)) {
    detail::routeWhisperLog();
}

AudioProcessor::~AudioProcessor() = default;

std::shared_ptr<AudioProcessor> AudioProcessor::create() {
    return detail::runOperation(kTarget, "new", [] { return detail::ProcessorAccess::create({}); });
}

std::optional<std::string> AudioProcessor::get_initial_prompt() {
    auto self = shared_from_this();
    return readSetting("get_initial_prompt", settingsMutex_, inferenceMutex_, initialPrompt_);
}

std::optional<std::string> AudioProcessor::get_language() {
    auto self = shared_from_this();
    return readSetting("get_language", settingsMutex_, inferenceMutex_, language_);
}

std::optional<std::string> AudioProcessor::get_loaded_model_name() {
    auto self = shared_from_this();
    return readSetting("get_loaded_model_name", settingsMutex_, inferenceMutex_, loadedModelName_);
}

bool AudioProcessor::is_model_loaded() {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "is_model_loaded", [&] {
        return lockedOr(
            settingsMutex_, inferenceMutex_, [] { return false; },
            [&] { return model_ != nullptr; });
    });
}

void AudioProcessor::load_whisper_model(const std::string& model_path) {
    auto self = shared_from_this();
    detail::runOperation(kTarget, "load_whisper_model", [&] {
        requireRegularFile(model_path, "Model path");
        QC_INFO(kTarget, "Loading Whisper model from: {}", model_path);
        QC_INFO(kTarget, "{}", computeDevicesText());

        // Built without either lock: a running transcription goes on with the old model.
        const platform::files::RegularFile file = openModelFile(model_path);
        const detail::WhisperModelLayout layout =
            detail::checkWhisperModelLayout(file.descriptor(), file.size());
        detail::ModelFileLoader reader(file.descriptor(), layout);
        requireWeightMemory(reader.weightBytes());
        // One pass over the weights, after the memory check: a model too large to load is
        // refused without reading it.
        detail::checkWhisperModelValues(file.descriptor(), layout);
        auto loaded = std::make_shared<detail::LoadedWhisperModel>();
        loaded->context.reset(calls_->initContext(reader.loader(), contextParams()));
        if (!loaded->context) {
            throw CoreError::modelLoadFailed(
                fmt::format("Failed to create Whisper context: {}", kNoContext));
        }
        QC_INFO(kTarget, "Whisper context created");
        QC_INFO(kTarget, "Creating persistent Whisper state...");
        loaded->state.reset(calls_->initState(loaded->context.get()));
        if (!loaded->state) {
            throw CoreError::modelLoadFailed(
                fmt::format("Failed to create Whisper state: {}", kNoContext));
        }
        QC_INFO(kTarget, "Persistent state created");
        loaded->multilingual = whisper_is_multilingual(loaded->context.get()) != 0;
        const std::string name = modelName(model_path);

        // The swap waits for a running transcription; the old model is freed under the
        // inference lock, after the settings lock is let go.
        locked(inferenceMutex_, settingsMutex_, [&] {
            Model previous = locked(settingsMutex_, inferenceMutex_, [&] {
                loadedModelName_ = name;
                return std::exchange(model_, std::move(loaded));
            });
            previous.reset();
        });
        QC_INFO(kTarget, "Whisper model loaded successfully: {}", name);
    });
}

void AudioProcessor::set_initial_prompt(std::optional<std::string> prompt) {
    auto self = shared_from_this();
    detail::runOperation(kTarget, "set_initial_prompt", [&] {
        refuseNul(prompt, "Initial prompt");
        if (!storeSetting(settingsMutex_, inferenceMutex_, initialPrompt_, prompt)) return;
        if (prompt) {
            QC_INFO(kTarget, "Initial prompt set: \"{}\"", *prompt);
        } else {
            QC_INFO(kTarget, "Initial prompt cleared");
        }
    });
}

void AudioProcessor::set_language(std::optional<std::string> language) {
    auto self = shared_from_this();
    detail::runOperation(kTarget, "set_language", [&] {
        refuseNul(language, "Language code");
        // Stored unchecked: whisper.cpp reads "", "auto" and absent all as detection.
        if (!storeSetting(settingsMutex_, inferenceMutex_, language_, language)) return;
        if (language) {
            QC_INFO(kTarget, "Language set: \"{}\"", *language);
        } else {
            QC_INFO(kTarget, "Language set to auto-detect");
        }
    });
}

void AudioProcessor::set_vad_model_path(const std::string& path) {
    auto self = shared_from_this();
    detail::runOperation(kTarget, "set_vad_model_path", [&] {
        requireRegularFile(path, "VAD model path");
        locked(settingsMutex_, inferenceMutex_, [&] { vadModelPath_ = path; });
        QC_INFO(kTarget, "VAD model path set: {}", path);
    });
}

std::string AudioProcessor::transcribe_audio_samples(const std::vector<float>& samples) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "transcribe_audio_samples", [&] {
        const std::size_t n = samples.size();
        if (n == 0) throw CoreError::invalidAudio("Cannot transcribe empty audio");
        if (n > kMaxSamples) {
            const float minutes = static_cast<float>(n) / kSampleRate / 60.0f;
            throw CoreError::invalidAudio(fmt::format(
                "Audio too long: {} samples ({:.1f} minutes). Maximum is {:.1f} minutes.", n,
                minutes, kMaxMinutes));
        }

        return locked(inferenceMutex_, settingsMutex_, [&] {
            const Snapshot snapshot = locked(settingsMutex_, inferenceMutex_, [&] {
                return Snapshot{model_, language_, initialPrompt_, vadModelPath_};
            });
            if (!snapshot.model) throw CoreError::modelNotLoaded("Call load_whisper_model first");
            QC_INFO(kTarget, "Starting transcription of {} samples", n);

            // Measured before normalisation, which would raise background noise to full scale.
            const Level level = recordedLevel(samples);
            const std::vector<float> buffer = padded(normalize_audio(samples));
            const float length = static_cast<float>(buffer.size());
            const float avgEnergy = level.sum / length;
            const float duration = length / kSampleRate;
            QC_INFO(kTarget, "🎤 Audio stats: {:.2f}s, avg_energy={:.6f}, peak={:.4f}, threshold={}",
                    duration, avgEnergy, level.peak, kEnergyThreshold);
            if (avgEnergy < kEnergyThreshold) {
                QC_INFO(kTarget, "🔇 Skipping transcription: avg_energy {:.6f} < threshold {}",
                        avgEnergy, kEnergyThreshold);
                return std::string();
            }

            whisper_state* state = snapshot.model->state.get();
            if (state == nullptr) throw CoreError::modelNotLoaded("Whisper state not initialized");
            const bool shortMode = duration < kShortModeSeconds;
            QC_INFO(kTarget, "Transcribing {:.2f}s of audio (short mode: {})", duration, shortMode);
            whisper_full_params params = decodingParams(snapshot, shortMode);
            detail::LogitsWatch watch;
            watch.install(params);
            const int result =
                calls_->fullWithState(snapshot.model->context.get(), state, params, buffer.data(),
                                      static_cast<int>(buffer.size()));
            // Checked whatever whisper.cpp returned: the watch's abort is one failure, and a
            // step that broke down as the last one leaves garbage behind a success.
            if (watch.tripped()) {
                throw CoreError::transcriptionFailed(
                    "Whisper inference failed: the model computed values that are not finite; "
                    "the model file may be damaged");
            }
            if (result != 0) {
                throw CoreError::transcriptionFailed(
                    fmt::format("Whisper inference failed: {}", inferenceFailure(result)));
            }

            const int segments = calls_->segmentCount(state);
            std::string text = joinSegments(*calls_, state, segments, duration);
            if (segments > 0 && text.empty()) {
                QC_INFO(kTarget, "🔇 All {} segments filtered as hallucinations", segments);
            }
            QC_INFO(kTarget, "Transcription completed: {} segments, {} chars", segments,
                    text.size());
            return text;
        });
    });
}

void AudioProcessor::unload_model() {
    auto self = shared_from_this();
    detail::runOperation(kTarget, "unload_model", [&] {
        lockedOr(
            inferenceMutex_, settingsMutex_, [] {},
            [&] {
                std::optional<std::string> name;
                Model model = lockedOr(
                    settingsMutex_, inferenceMutex_, [] { return Model(); },
                    [&] {
                        name = std::exchange(loadedModelName_, std::nullopt);
                        return std::exchange(model_, nullptr);
                    });
                if (!model) return;
                QC_INFO(kTarget, "Unloading Whisper model: {}", debugForm(name));
                model.reset();
                QC_INFO(kTarget, "Whisper model unloaded");
            });
    });
}

}  // namespace quorvale::core
