/*
 * Front end over the PocketTTS model store and the synthesizer functions, holding the store, the
 * language, a default voice name and an initialized flag. initialize() loads the store and then
 * sets the flag; cleanup() only clears it. Each synthesis or session call first checks the flag
 * under the mutex, and the name-based calls pick their voice there too. Each call then binds
 * store_ with a ModelStoreBinding for its duration and forwards to PocketTtsSynthesizer with the
 * manager's language. Cloning goes through the store and loads the Mimi encoder on demand; voice
 * files are saved and loaded through PocketTtsVoiceCloner.
 */
#include "sonaveil/tts/pocket_tts/PocketTtsManager.hpp"

#include <string_view>

#include "foundation/HubFiles.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsVoiceCloner.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
namespace Synth = PocketTtsSynthesizer;

PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelStore::ModelLoader loader)
    : language_(language),
      store_(language, std::move(directory), precision, std::move(loader)),
      defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return initialized_;
}

// The store is loaded outside the lock; if loading throws, the flag stays false and later calls
// keep failing with modelNotFound.
void PocketTtsManager::initialize() {
    store_.loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        initialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::checkInitialized() const {
    std::lock_guard lock(mutex_);
    if (!initialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// The flag check and the read of defaultVoice_ share one lock, so a concurrent setDefaultVoice is
// seen either whole or not at all. An explicit voice is returned as given, even when empty.
std::string PocketTtsManager::checkedVoice(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    if (!initialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return voice ? *voice : defaultVoice_;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text,
                                                       const std::optional<std::string>& voice,
                                                       float temperature, bool postProcess,
                                                       std::int64_t maxTokensPerChunk,
                                                       std::stop_token stop) {
    // Name-based overload: synthesizeDetailed does the checks and the binding, and only the audio
    // is kept.
    return synthesizeDetailed(text, voice, temperature, postProcess, maxTokensPerChunk, std::move(stop))
        .audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text,
                                                       const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool postProcess,
                                                       std::int64_t maxTokensPerChunk,
                                                       std::stop_token stop) {
    // Voice-data overloads have no name to resolve, so only the flag is checked.
    checkInitialized();
    // The binding lives only until this call returns.
    const Synth::ModelStoreBinding binding(store_);
    return Synth::synthesize(text, voiceData, std::nullopt, temperature, postProcess,
                             maxTokensPerChunk, language_, std::move(stop))
        .audio;
}

Synth::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                           const std::optional<std::string>& voice,
                                                           float temperature, bool postProcess,
                                                           std::int64_t maxTokensPerChunk,
                                                           std::stop_token stop) {
    const std::string name = checkedVoice(voice);
    const Synth::ModelStoreBinding binding(store_);
    return Synth::synthesize(text, std::string_view(name), std::nullopt, temperature, postProcess,
                             maxTokensPerChunk, language_, std::move(stop));
}

Synth::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                         const std::optional<std::string>& voice,
                                                         float temperature,
                                                         std::int64_t maxTokensPerChunk) {
    const std::string name = checkedVoice(voice);
    // This binding ends when this function returns, once the stream has been created.
    const Synth::ModelStoreBinding binding(store_);
    return Synth::synthesizeStreaming(text, std::string_view(name), std::nullopt, temperature,
                                      maxTokensPerChunk, language_);
}

Synth::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                         const PocketTtsVoiceData& voiceData,
                                                         float temperature,
                                                         std::int64_t maxTokensPerChunk) {
    checkInitialized();
    const Synth::ModelStoreBinding binding(store_);
    return Synth::synthesizeStreaming(text, voiceData, std::nullopt, temperature, maxTokensPerChunk,
                                      language_);
}

std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature,
                                                                std::optional<std::uint64_t> seed) {
    const std::string name = checkedVoice(voice);
    // The voice is looked up in the store before the binding is made.
    const auto voiceData = store_.voiceData(name);
    const Synth::ModelStoreBinding binding(store_);
    return Synth::makeSession(*voiceData, seed, temperature, language_);
}

std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                float temperature,
                                                                std::optional<std::uint64_t> seed) {
    checkInitialized();
    const Synth::ModelStoreBinding binding(store_);
    return Synth::makeSession(voiceData, seed, temperature, language_);
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputFile,
                                        const std::optional<std::string>& voice, float temperature,
                                        bool postProcess, std::int64_t maxTokensPerChunk,
                                        std::stop_token stop) {
    // A synthesis failure throws before any file is written.
    const std::vector<std::uint8_t> wav =
        synthesize(text, voice, temperature, postProcess, maxTokensPerChunk, std::move(stop));
    hub::writeChosenFile(outputFile,
                         std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()),
                         "cannot write synthesized audio to " + outputFile.string());
    // Only the file name is logged, not the full path.
    logger_.notice("Saved synthesized audio to: " + fs::absolute(outputFile).filename().string());
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    // Only the flag is cleared; store_ is left as it is, and initialize() can set the flag again.
    initialized_ = false;
}

// Asks the store directly, without the manager's mutex and without depending on initialize().
bool PocketTtsManager::isVoiceCloningAvailable() const { return store_.isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
    // Cloning does not check the initialized flag; it only needs the encoder, which is loaded here
    // if needed.
    store_.loadMimiEncoderIfNeeded();
    return store_.cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
    store_.loadMimiEncoderIfNeeded();
    return store_.cloneVoice(samples);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile, const fs::path& saveTo) {
    // If saving throws, the cloned voice is not returned to the caller.
    PocketTtsVoiceData voice = cloneVoice(audioFile);
    saveVoice(voice, saveTo);
    return voice;
}

void PocketTtsManager::saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) const {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::loadVoice(const fs::path& file) const {
    return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace sonaveil
