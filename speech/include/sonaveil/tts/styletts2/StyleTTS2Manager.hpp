#pragma once
// The StyleTTS2 engine: English text, IPA or token ids spoken in the voice of a reference
// recording, as mono 24 kHz samples. Create it, initialise it once (missing files are
// fetched), then synthesise as often as wanted; several calls may run at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2MelExtractor.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2ModelStore.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Phonemizer.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Synthesizer.hpp"

namespace sonaveil {

class G2PModel;

// What tests put in place of the model files and the shared G2P model.
struct StyleTTS2ManagerHooks {
    StyleTTS2ModelStore::ModelLoader loader;
    G2PModel* g2p = nullptr;  // null: G2PModel::shared()
};

class StyleTTS2Manager {
  public:
    using Hooks = StyleTTS2ManagerHooks;

    StyleTTS2Manager(std::optional<std::filesystem::path> directory,
                     platform::ml::ComputeUnits computeUnits, Hooks hooks = {});
    StyleTTS2Manager(const StyleTTS2Manager&) = delete;
    StyleTTS2Manager& operator=(const StyleTTS2Manager&) = delete;

    static std::unique_ptr<StyleTTS2Manager> create(std::optional<std::filesystem::path> directory,
                                                    platform::ml::ComputeUnits computeUnits,
                                                    Hooks hooks = {});

    bool isInitialized() const;
    // Loads the models, the G2P model and the lexicon; does nothing when initialised.
    void initialize();

    std::vector<float> synthesize(std::string_view text,
                                  const std::filesystem::path& referenceAudio, std::uint64_t seed,
                                  float alpha = StyleTTS2Constants::alpha,
                                  float beta = StyleTTS2Constants::beta);
    std::vector<float> synthesizeIPA(std::string_view ipa,
                                     const std::filesystem::path& referenceAudio,
                                     std::uint64_t seed, float alpha = StyleTTS2Constants::alpha,
                                     float beta = StyleTTS2Constants::beta);
    // Ids used as given (no padding id added).
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds,
                                  const std::filesystem::path& referenceAudio, std::uint64_t seed,
                                  float alpha = StyleTTS2Constants::alpha,
                                  float beta = StyleTTS2Constants::beta);
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds,
                                  const std::vector<float>& referenceMel,
                                  std::int64_t referenceFrames, std::uint64_t seed,
                                  float alpha = StyleTTS2Constants::alpha,
                                  float beta = StyleTTS2Constants::beta);
    // A voice computed once for reuse; a file without samples gives no values and 0 frames.
    StyleTTS2MelExtractor::Mel referenceMel(const std::filesystem::path& referenceAudio) const;
    void unload();

  private:
    std::vector<float> fromReference(const std::vector<std::int32_t>& tokenIds,
                                     const std::filesystem::path& referenceAudio,
                                     std::uint64_t seed, float alpha, float beta) const;
    std::vector<float> referenceSamples(const std::filesystem::path& referenceAudio) const;
    G2PModel& g2p() const;

    AppLogger logger_{"StyleTTS2Manager"};
    std::optional<std::filesystem::path> directory_;
    platform::ml::ComputeUnits computeUnits_;
    Hooks hooks_;

    mutable std::mutex mutex_;  // the fields below
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor_;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace sonaveil
