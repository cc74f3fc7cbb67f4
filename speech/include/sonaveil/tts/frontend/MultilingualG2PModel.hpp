#pragma once
// Words of nine languages into phoneme symbols with a byte-level encoder and decoder (run on
// the CPU) from the "kokoro" model folder of the synthesis cache. Operations run one at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/frontend/G2PModelLoader.hpp"

namespace sonaveil {

enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese
};

// Every case, in declaration order.
const std::array<MultilingualG2PLanguage, 9>& allMultilingualG2PLanguages();
// "eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn".
std::string_view toRawValue(MultilingualG2PLanguage language);
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view raw);
// "<" + raw value + ">: ".
std::string promptPrefix(MultilingualG2PLanguage language);
// The language of a voice by its first two characters ("af_heart" is American English).
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageForVoice(std::string_view voice);

class MultilingualG2PError : public std::runtime_error {
  public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    static MultilingualG2PError modelLoadFailed(const std::string& detail);
    static MultilingualG2PError encoderPredictionFailed();
    static MultilingualG2PError decoderPredictionFailed();
    Kind kind() const noexcept { return kind_; }

  private:
    MultilingualG2PError(Kind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

class MultilingualG2PModel {
  public:
    static constexpr std::int32_t padTokenId = 0;
    static constexpr std::int32_t eosTokenId = 1;
    static constexpr std::int32_t byteOffset = 3;  // token of byte b is b + 3
    static constexpr int maxDecodeSteps = 128;

    explicit MultilingualG2PModel(G2PModelLoader loader = loadG2PModelFolder);
    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    static MultilingualG2PModel& shared();

    // Loads both models unless loaded. Throws MultilingualG2PError or the file system's or
    // model runtime's error.
    void loadModels();

    // The word's pronunciation as user-perceived characters, blanks dropped (possibly none);
    // absent when the decoder gave no bytes or bytes that are not UTF-8, or when the models
    // cannot be loaded in a continuous-integration run.
    std::optional<std::vector<std::string>> phonemize(std::string_view word,
                                                      MultilingualG2PLanguage language);

  private:
    void loadLocked();

    G2PModelLoader loader_;
    AppLogger logger_{"com.sonaveil.tts", "MultilingualG2PModel"};
    std::mutex mutex_;
    std::shared_ptr<platform::ml::Model> encoder_;
    std::shared_ptr<platform::ml::Model> decoder_;
};

}  // namespace sonaveil
