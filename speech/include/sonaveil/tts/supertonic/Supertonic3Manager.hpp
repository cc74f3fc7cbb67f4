#pragma once
// The Supertonic-3 engine: create it with a model folder and compute units, initialise it
// once, then ask it to speak text in one of its languages with a voice style. Several
// syntheses may run at once; cleanup() releases the models.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/supertonic/Supertonic3ModelStore.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Synthesizer.hpp"

namespace sonaveil {

class Supertonic3Manager {
  public:
    struct Result {
        std::vector<float> samples;  // mono, at the configuration's sample rate
        float duration = 0;          // seconds
    };
    // What tests and benchmarks put in place of the model files and the random source.
    struct Hooks {
        Supertonic3ModelStore::ModelLoader loader;
        Supertonic3Synthesizer::UniformSource uniforms;
    };

    Supertonic3Manager(std::optional<std::filesystem::path> directory,
                       platform::ml::ComputeUnits computeUnits, Hooks hooks = {});
    Supertonic3Manager(const Supertonic3Manager&) = delete;
    Supertonic3Manager& operator=(const Supertonic3Manager&) = delete;

    // A manager that has been initialised; the error of initialize() otherwise.
    static std::unique_ptr<Supertonic3Manager> create(
        std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits,
        Hooks hooks = {});

    bool isInitialized() const;
    // Loads the store and the unicode index table; does nothing when initialised.
    void initialize();
    // Throws Supertonic3Error, or std::invalid_argument for negative steps or a non-finite
    // speed or silence (before any model runs).
    Result synthesize(const std::string& text, const std::string& language,
                      const Supertonic3VoiceStyle& voiceStyle, int totalSteps,
                      float speed = Supertonic3Constants::defaultSpeed,
                      float silenceDuration = Supertonic3Constants::defaultSilenceDuration);
    void cleanup();

    // Reads "unicode_indexer.json": a JSON array of at most 0x110000 integers. Throws
    // Supertonic3Error (unicodeIndexerLoadFailed).
    static std::vector<std::int64_t> loadUnicodeIndexer(const std::filesystem::path& file);

  private:
    AppLogger logger_{"Supertonic3Manager"};
    std::optional<std::filesystem::path> directory_;
    platform::ml::ComputeUnits computeUnits_;
    Hooks hooks_;
    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::optional<Supertonic3Synthesizer> synthesizer_;
};

}  // namespace sonaveil
