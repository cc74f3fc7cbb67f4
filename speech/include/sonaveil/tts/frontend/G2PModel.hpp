#pragma once
// English words into phonemes with a neural grapheme-to-phoneme encoder and decoder (run on the
// CPU) and their vocabulary, all from the "kokoro" model folder of the synthesis cache. Loads
// lazily; operations run one at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/frontend/G2PModelLoader.hpp"

namespace sonaveil {

class G2PModel {
  public:
    class G2PModelError : public std::runtime_error {
      public:
        enum class Kind {
            vocabLoadFailed,
            modelLoadFailed,
            encoderPredictionFailed,
            decoderPredictionFailed
        };
        static G2PModelError vocabLoadFailed(const std::string& detail);
        static G2PModelError modelLoadFailed(const std::string& detail);
        static G2PModelError encoderPredictionFailed();
        static G2PModelError decoderPredictionFailed();
        Kind kind() const noexcept { return kind_; }

      private:
        G2PModelError(Kind kind, const std::string& description)
            : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    // The contents of "g2p_vocab.json".
    struct Vocabulary {
        std::unordered_map<std::string, std::int32_t> graphemeToId;  // one character per key
        std::unordered_map<std::int32_t, std::string> idToPhoneme;
        std::int32_t bosTokenId = 1;
        std::int32_t eosTokenId = 2;
        std::int32_t unkTokenId = 3;
    };

    static constexpr int maxDecodeSteps = 64;

    explicit G2PModel(G2PModelLoader loader = loadG2PModelFolder);
    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    // The instance the synthesis engines share.
    static G2PModel& shared();

    // Loads the vocabulary and both models unless loaded. Throws G2PModelError, DecodingError
    // for text that is no JSON, or the file system's or model runtime's error.
    void ensureModelsLoaded();

    // The word's phonemes in order; none when the decoder gave no phoneme, or when the models
    // cannot be loaded in a continuous-integration run. Throws as ensureModelsLoaded, or
    // G2PModelError when a prediction fails.
    std::optional<std::vector<std::string>> phonemize(std::string_view word);

    // A vocabulary file's text. Throws DecodingError for text that is no JSON and
    // G2PModelError (vocabLoadFailed, "invalid JSON structure") for JSON of another shape.
    static Vocabulary parseVocabulary(std::string_view json);

  private:
    void loadLocked();

    G2PModelLoader loader_;
    AppLogger logger_{"com.sonaveil.tts", "G2PModel"};
    std::mutex mutex_;
    std::optional<Vocabulary> vocabulary_;
    std::shared_ptr<platform::ml::Model> encoder_;
    std::shared_ptr<platform::ml::Model> decoder_;
};

}  // namespace sonaveil
