#pragma once
// The Magpie engine's public entry: initialisation (models fetched and loaded, tokenizer and
// synthesizer made, a warm-up run), then speech from text or ready token ids. The manager's
// fields sit under a lock that no load, download or synthesis holds; initialisations run one
// at a time, so a second one waits for the first and then finds the manager ready.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "ml/ModelConfiguration.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/magpie/MagpieModelStore.hpp"
#include "sonaveil/tts/magpie/MagpieSynthesizer.hpp"
#include "sonaveil/tts/magpie/MagpieTokenizer.hpp"
#include "sonaveil/tts/magpie/MagpieTypes.hpp"

namespace sonaveil {

class MagpieTtsManager {
  public:
    // `loader` is handed to every model store the manager makes (default: compiled folders).
    explicit MagpieTtsManager(
        std::optional<std::filesystem::path> directory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        std::set<MagpieLanguage> preferredLanguages = {MagpieLanguage::english},
        MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp16,
        MagpieModelStore::ModelLoader loader = {});
    MagpieTtsManager(const MagpieTtsManager&) = delete;
    MagpieTtsManager& operator=(const MagpieTtsManager&) = delete;

    // A manager already initialised; initialize()'s errors.
    static std::unique_ptr<MagpieTtsManager> load(
        std::optional<std::filesystem::path> directory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        std::set<MagpieLanguage> preferredLanguages = {MagpieLanguage::english},
        MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp16,
        MagpieModelStore::ModelLoader loader = {});

    bool isAvailable() const;
    // Does nothing once ready. A failed load leaves the manager as it was; a failed warm-up
    // is logged and the manager is ready all the same.
    void initialize();
    // Fetches one more language's tokenizer files; needs a loaded store.
    void prepareLanguage(MagpieLanguage language);
    MagpieSynthesisResult synthesize(
        std::string_view text, MagpieSpeaker speaker = MagpieSpeaker::john,
        MagpieLanguage language = MagpieLanguage::english,
        const MagpieSynthesisOptions& options = MagpieSynthesisOptions::defaultOptions());
    // The ids as one chunk; the record's language is not consulted.
    MagpieSynthesisResult synthesize(
        const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker = MagpieSpeaker::john,
        const MagpieSynthesisOptions& options = MagpieSynthesisOptions::defaultOptions());
    // Here a failed warm-up is the caller's error.
    void warmUp();
    void cleanup();

  private:
    std::shared_ptr<MagpieModelStore> currentStore() const;
    std::shared_ptr<MagpieSynthesizer> currentSynthesizer() const;

    AppLogger logger_{"MagpieTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    const std::set<MagpieLanguage> preferredLanguages_;
    const MagpieNanocodecPrecision nanocodecPrecision_;
    const MagpieModelStore::ModelLoader loader_;

    std::mutex initializeMutex_;  // one initialisation at a time
    mutable std::mutex mutex_;    // the fields below, never held across work
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
    std::shared_ptr<MagpieSynthesizer> synthesizer_;
};

}  // namespace sonaveil
