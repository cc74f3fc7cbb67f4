#pragma once
// The PocketTTS engine's public entry: one language pack, its model store, the default voice.
// Synthesis to WAV bytes, to a detailed result, to a frame stream or to a file; sessions; voice
// cloning and voice files. Nothing is held locked while synthesising, so calls may overlap.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsModelStore.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSession.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"

namespace sonaveil {

class PocketTtsManager {
  public:
    // `loader` stands in for loading compiled models (tests); none loads them from disk.
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::int8,
                              PocketTtsModelStore::ModelLoader loader = {});
    PocketTtsManager(const PocketTtsManager&) = delete;
    PocketTtsManager& operator=(const PocketTtsManager&) = delete;

    bool isAvailable() const;
    PocketTtsLanguage language() const noexcept { return language_; }

    // Loads the language pack (fetching it when needed). A failure leaves the manager as it was.
    void initialize();

    // Every synthesis and session operation fails with modelNotFound "PocketTTS model not
    // initialized" before initialize(). A voice not given is the default voice at the call.
    // Collected operations end with CancellationError when `stop` fires.
    std::vector<std::uint8_t> synthesize(const std::string& text,
                                         const std::optional<std::string>& voice = std::nullopt,
                                         float temperature = PocketTtsConstants::temperature,
                                         bool postProcess = true,
                                         std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                         std::stop_token stop = {});
    std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         float temperature = PocketTtsConstants::temperature,
                                         bool postProcess = true,
                                         std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                         std::stop_token stop = {});
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(
        const std::string& text, const std::optional<std::string>& voice = std::nullopt,
        float temperature = PocketTtsConstants::temperature, bool postProcess = true,
        std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk, std::stop_token stop = {});
    // Frames as the decoder makes them: never filtered.
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(
        const std::string& text, const std::optional<std::string>& voice = std::nullopt,
        float temperature = PocketTtsConstants::temperature,
        std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(
        const std::string& text, const PocketTtsVoiceData& voiceData,
        float temperature = PocketTtsConstants::temperature,
        std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    std::unique_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    std::unique_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    // Writes the WAV beside the destination and renames it over it, so a failure leaves an
    // existing file as it was; a folder at the destination is an error.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputFile,
                          const std::optional<std::string>& voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature, bool postProcess = true,
                          std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                          std::stop_token stop = {});

    void setDefaultVoice(std::string voice);
    // Marks the manager uninitialised; the store keeps what it loaded.
    void cleanup();

    // Cloning and voice files need no initialize().
    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const std::filesystem::path& saveTo);
    void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
    PocketTtsVoiceData loadVoice(const std::filesystem::path& file) const;

  private:
    // The initialisation check and the voice name, read together under the lock.
    std::string checkedVoice(const std::optional<std::string>& voice) const;
    void checkInitialized() const;

    AppLogger logger_{"PocketTtsManager"};
    PocketTtsLanguage language_;
    PocketTtsModelStore store_;
    mutable std::mutex mutex_;  // the two fields below
    std::string defaultVoice_;
    bool initialized_ = false;
};

}  // namespace sonaveil
