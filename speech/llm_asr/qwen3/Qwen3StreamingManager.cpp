/*
 * Qwen3StreamingManager collects samples and re-transcribes the whole buffer through a shared
 * Qwen3AsrManager once enough new audio has arrived. Each pass takes a snapshot under the mutex,
 * runs the recogniser without it, and then publishes under the mutex again. Publishing only
 * happens if no reset intervened and no newer pass has already published. finish runs a last pass
 * on any unpublished audio, returns the transcript and resets. reset bumps the generation, so
 * passes still running are discarded.
 */
#include "sonaveil/llm_asr/qwen3/Qwen3StreamingManager.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "llm_asr/qwen3/Qwen3Logging.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrManager.hpp"

namespace sonaveil {
namespace {

// Every duration and buffer length is converted at this rate, in samples per second.
constexpr double kSampleRate = 16000.0;

double seconds(std::size_t samples) { return static_cast<double>(samples) / kSampleRate; }

void validate(const Qwen3StreamingConfig& config) {
    // The durations become sample counts.
    for (const double value :
         {config.minAudioSeconds, config.chunkSeconds, config.maxAudioSeconds}) {
        // NaN, infinities and negative values are rejected; zero is allowed.
        if (!std::isfinite(value) || value < 0.0 || value * kSampleRate > 1e15) {
            throw std::invalid_argument(
                "streaming durations must be finite and not negative seconds");
        }
    }
}

// Wall-clock seconds, stored as the publish time, unlike the monotonic clock of the log timings.
double absoluteTime() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const Qwen3StreamingConfig& Qwen3StreamingConfig::defaultConfig() {
    static const Qwen3StreamingConfig config;
    return config;
}

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager,
                                             Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(std::move(config)) {
    // A null recogniser is rejected up front, because every pass calls through it.
    if (!asrManager_) throw std::invalid_argument("a streaming manager needs a recogniser");
    validate(config_);
}

void Qwen3StreamingManager::configure(Qwen3StreamingConfig config) {
    // Validation comes before the lock, so a bad config leaves the current one in place.
    validate(config);
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

void Qwen3StreamingManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

void Qwen3StreamingManager::resetLocked() {
    audioBuffer_.clear();
    lastTranscript_.clear();
    lastTranscribeTime_ = 0.0;
    samplesSinceLastTranscribe_ = 0;
    // The generation bump makes isSameStreamLocked fail for every pass started before it.
    ++generation_;
}

// Keeps only the newest limit samples. maxAudioSeconds 2 gives 32000, so a 40000-sample buffer
// loses its first 8000.
void Qwen3StreamingManager::trimLocked() {
    const auto limit = static_cast<std::size_t>(config_.maxAudioSeconds * kSampleRate);
    if (audioBuffer_.size() <= limit) return;
    const std::size_t dropped = audioBuffer_.size() - limit;
    audioBuffer_.erase(audioBuffer_.begin(),
                       audioBuffer_.begin() + static_cast<std::ptrdiff_t>(dropped));
    qwen3::streamingLogger().debug("Trimmed " + std::to_string(dropped) +
                                   " samples to stay under " +
                                   qwen3::fixed(config_.maxAudioSeconds, 6) + "s limit");
}

Qwen3StreamingManager::Pass Qwen3StreamingManager::startPassLocked() {
    Pass pass;
    // Copies the buffer, so the recogniser works on a fixed snapshot while addAudio keeps
    // appending.
    pass.samples = audioBuffer_;
    if (config_.language) {
        pass.language = std::string(Qwen3AsrConfig::englishName(*config_.language));
    }
    // Pass numbers rise strictly, which lets publishLocked order passes that finish out of turn.
    pass.number = ++passesStarted_;
    pass.generation = generation_;
    return pass;
}

std::string Qwen3StreamingManager::run(const Pass& pass) const {
    // Each pass asks for at most 512 new tokens.
    return asrManager_->transcribe(std::span<const float>(pass.samples), pass.language, 512);
}

bool Qwen3StreamingManager::publishLocked(const Pass& pass, const std::string& text) {
    // An older pass finishing after a newer one is dropped; an equal number is accepted.
    if (!isSameStreamLocked(pass) || pass.number < publishedPass_) return false;
    publishedPass_ = pass.number;
    lastTranscript_ = text;
    lastTranscribeTime_ = absoluteTime();
    // The new-audio count is zeroed only on publish, not when a pass starts.
    samplesSinceLastTranscribe_ = 0;
    return true;
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(
    std::span<const float> samples) {
    Pass pass;
    {
        std::lock_guard lock(mutex_);
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        samplesSinceLastTranscribe_ += static_cast<std::int64_t>(samples.size());
        // Both thresholds must hold. With chunkSeconds 1, two adds of 8000 samples run no pass
        // after the first (0.5 s) and one after the second (1.0 s).
        if (seconds(audioBuffer_.size()) < config_.minAudioSeconds ||
            static_cast<double>(samplesSinceLastTranscribe_) / kSampleRate < config_.chunkSeconds) {
            return std::nullopt;
        }
        trimLocked();
        pass = startPassLocked();
    }
    // A failure leaves the buffer and the count of new audio for the next call.
    std::string text = run(pass);
    double duration = 0.0;
    {
        std::lock_guard lock(mutex_);
        // Overtaken: what it saw is covered by a newer text, or belongs to a stream since reset.
        if (!publishLocked(pass, text)) return std::nullopt;
        // The duration is the buffer at publish time, which may include audio added while the pass
        // ran.
        duration = seconds(audioBuffer_.size());
    }
    // The first 50 characters, not cutting one in two.
    std::size_t cut = 0;
    for (int characters = 0; cut < text.size() && characters < 50; ++characters) {
        ++cut;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    qwen3::streamingLogger().debug("Streaming update: " + qwen3::fixed(duration, 1) +
                                   "s audio -> \"" + text.substr(0, cut) + "...\"");
    return Qwen3StreamingResult{std::move(text), duration, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
    std::unique_lock lock(mutex_);
    std::optional<Pass> pass;
    std::string text;
    const auto minimum = static_cast<std::size_t>(config_.minAudioSeconds * kSampleRate);
    // The last pass runs only if unpublished audio exists and the buffer reaches the minimum
    // length; the lock is released around the recogniser call.
    if (samplesSinceLastTranscribe_ > 0 && audioBuffer_.size() >= minimum) {
        // Cut like every other pass: a buffer beyond the recogniser's room would fail for good.
        trimLocked();
        pass = startPassLocked();
        lock.unlock();
        text = run(*pass);
        lock.lock();
    }
    // The final flag is set on every path.
    Qwen3StreamingResult result{{}, 0.0, true};
    if (pass && !isSameStreamLocked(*pass)) {
        // A reset ended this stream meanwhile; what is buffered now belongs to the next one.
        result.transcript = std::move(text);
        result.audioDuration = seconds(pass->samples.size());
    } else {
        // If a newer addAudio pass published meanwhile, this one is dropped and that newer text is
        // returned.
        if (pass) publishLocked(*pass, text);
        result.transcript = lastTranscript_;
        result.audioDuration = seconds(audioBuffer_.size());
        // The transcript and duration are read before the reset clears them.
        resetLocked();
    }
    lock.unlock();
    qwen3::streamingLogger().info("Streaming finished: " + qwen3::fixed(result.audioDuration, 1) +
                                  "s audio");
    return result;
}

std::string Qwen3StreamingManager::currentTranscript() const {
    std::lock_guard lock(mutex_);
    return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
    std::lock_guard lock(mutex_);
    return seconds(audioBuffer_.size());
}

}  // namespace sonaveil
