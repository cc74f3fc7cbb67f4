#pragma once
// The Kokoro engine: create it for English or Mandarin, initialise it, then turn text (or a
// phoneme string) into 24 kHz samples, a result with timings, or WAV data. Every operation
// blocks its caller; several may run at once.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/kokoro/DedaduRavModelStore.hpp"
#include "sonaveil/tts/kokoro/DedaduRavSynthesizer.hpp"

namespace sonaveil {

class G2PModel;

class DedaduRavManager {
  public:
    // The English word model: made ready once, then asked word by word (none: no phonemes).
    struct EnglishG2P {
        std::function<void()> ensureLoaded;
        std::function<std::optional<std::vector<std::string>>(std::string_view word)> phonemize;
        // The given model (default: the shared one).
        static EnglishG2P of(G2PModel& model);
    };
    // What tests and benchmarks put in place of the shared pieces.
    struct Hooks {
        DedaduRavModelStore::ModelLoader loader;
        std::optional<EnglishG2P> englishG2P;
        // Root of the shared English model files (default: the synthesis cache).
        std::optional<std::filesystem::path> g2pDirectory;
    };

    DedaduRavManager(DedaduRavVariant variant, std::optional<std::string> defaultVoice = {},
                     std::optional<std::filesystem::path> directory = {},
                     DedaduRavComputeUnits computeUnits = DedaduRavComputeUnits::defaultPreset(),
                     std::shared_ptr<DedaduRavModelStore> store = nullptr, Hooks hooks = {});
    DedaduRavManager(const DedaduRavManager&) = delete;
    DedaduRavManager& operator=(const DedaduRavManager&) = delete;

    // Loads the store, prepares the English model (english only) and reads the voices given.
    void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);
    bool isLoaded() const;
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    void unload();

    // WAV data of the samples. Throws RavareDerIduzi, or the error of the store, the front ends
    // or the models.
    std::vector<std::uint8_t> synthesize(std::string_view text,
                                         const std::optional<std::string>& voice = std::nullopt,
                                         float speed = DedaduRavConstants::defaultSpeed);
    DedaduRavSynthesisResult synthesizeDetailed(
        std::string_view text, const std::optional<std::string>& voice = std::nullopt,
        float speed = DedaduRavConstants::defaultSpeed);
    std::vector<std::uint8_t> synthesizePhonemes(
        std::string_view phonemes, const std::optional<std::string>& voice = std::nullopt,
        float speed = DedaduRavConstants::defaultSpeed);
    DedaduRavSynthesisResult synthesizeDetailedPhonemes(
        std::string_view phonemes, const std::optional<std::string>& voice = std::nullopt,
        float speed = DedaduRavConstants::defaultSpeed);
    DedaduRavSynthesisResult runSynthesis(std::string_view phonemes,
                                          const std::optional<std::string>& voice, float speed);
    // The English front end: words trimmed of punctuation and lower-cased, each phonemized,
    // joined by single spaces.
    std::string phonemize(std::string_view text);

    const std::shared_ptr<DedaduRavModelStore>& store() const noexcept { return store_; }
    DedaduRavVariant variant() const noexcept { return variant_; }

  private:
    std::vector<std::uint8_t> wavData(const DedaduRavSynthesisResult& result) const;
    const EnglishG2P& englishG2P() const;

    AppLogger logger_{"DedaduRavManager"};
    std::shared_ptr<DedaduRavModelStore> store_;
    DedaduRavVariant variant_;
    Hooks hooks_;
    mutable std::mutex mutex_;  // defaultVoice_
    std::string defaultVoice_;
};

}  // namespace sonaveil
