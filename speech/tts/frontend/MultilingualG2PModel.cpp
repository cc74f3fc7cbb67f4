/*
 * Converts a word to phoneme symbols in one of nine languages, using an encoder and decoder model
 * pair that work on UTF-8 bytes shifted by byteOffset. The prompt is a language tag followed by
 * the word. The encoder's hidden state feeds a token-by-token decoder loop that stops at
 * eosTokenId or after maxDecodeSteps. The output tokens are turned back into bytes and split into
 * grapheme clusters. The models load on first use into a shared instance, with mutex_ serialising
 * loading and every phonemize call.
 */
#include "sonaveil/tts/frontend/MultilingualG2PModel.hpp"

#include <algorithm>
#include <limits>

#include "foundation/UnicodeText.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/frontend/TtsCacheDirectory.hpp"
#include "tts/frontend/G2PDecoding.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;

// Its order is also the index order used by multilingualG2PLanguageForVoice, so the two lists must
// change together.
const std::array<MultilingualG2PLanguage, 9>& allMultilingualG2PLanguages() {
    using L = MultilingualG2PLanguage;
    static const std::array<L, 9> all{
        L::americanEnglish, L::britishEnglish, L::spanish,  L::french,
        L::hindi,           L::italian,        L::japanese, L::brazilianPortuguese,
        L::mandarinChinese};
    return all;
}

std::string_view toRawValue(MultilingualG2PLanguage language) {
    switch (language) {
        case MultilingualG2PLanguage::americanEnglish:
            return "eng-us";
        case MultilingualG2PLanguage::britishEnglish:
            return "eng-uk";
        case MultilingualG2PLanguage::spanish:
            return "spa";
        case MultilingualG2PLanguage::french:
            return "fra";
        case MultilingualG2PLanguage::hindi:
            return "hin";
        case MultilingualG2PLanguage::italian:
            return "ita";
        case MultilingualG2PLanguage::japanese:
            return "jpn";
        case MultilingualG2PLanguage::brazilianPortuguese:
            return "por-bz";
        case MultilingualG2PLanguage::mandarinChinese:
            return "cmn";
    }
    // Reached only for a value outside the enumerators.
    return "eng-us";
}

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view raw) {
    for (const auto language : allMultilingualG2PLanguages()) {
        if (toRawValue(language) == raw) return language;
    }
    return std::nullopt;
}

// americanEnglish gives the prefix "<eng-us>: ".
std::string promptPrefix(MultilingualG2PLanguage language) {
    return "<" + std::string(toRawValue(language)) + ">: ";
}

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageForVoice(std::string_view voice) {
    // Voice names start with the language letter, then f or m for the speaker.
    static constexpr std::array<char, 9> kLetters{'a', 'b', 'e', 'f', 'h', 'i', 'j', 'p', 'z'};
    if (voice.size() < 2 || (voice[1] != 'f' && voice[1] != 'm')) return std::nullopt;
    const auto at = std::find(kLetters.begin(), kLetters.end(), voice[0]);
    if (at == kLetters.end()) return std::nullopt;
    // The letter's position picks the language at the same position in
    // allMultilingualG2PLanguages. So af gives americanEnglish, zm gives mandarinChinese, and ax
    // or q gives none.
    return allMultilingualG2PLanguages()[static_cast<std::size_t>(at - kLetters.begin())];
}

MultilingualG2PError MultilingualG2PError::modelLoadFailed(const std::string& detail) {
    return MultilingualG2PError(Kind::modelLoadFailed,
                                "Failed to load multilingual G2P CoreML model: " + detail);
}

MultilingualG2PError MultilingualG2PError::encoderPredictionFailed() {
    return MultilingualG2PError(Kind::encoderPredictionFailed,
                                "Multilingual G2P encoder prediction failed.");
}

MultilingualG2PError MultilingualG2PError::decoderPredictionFailed() {
    return MultilingualG2PError(Kind::decoderPredictionFailed,
                                "Multilingual G2P decoder prediction failed.");
}

MultilingualG2PModel::MultilingualG2PModel(G2PModelLoader loader) : loader_(std::move(loader)) {}

// One instance for the process, built on first call with the default loader.
MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

void MultilingualG2PModel::loadModels() {
    std::lock_guard lock(mutex_);
    // loadLocked expects mutex_ to be held, so outside callers come through here.
    loadLocked();
}

void MultilingualG2PModel::loadLocked() {
    // Loading runs again on each call unless both models are present.
    if (encoder_ && decoder_) return;
    const fs::path folder = TtsCacheDirectory::g2pModelDirectory();
    std::error_code ec;
    for (const std::string_view name :
         {ModelNames::MultilingualG2P::encoderFile, ModelNames::MultilingualG2P::decoderFile}) {
        const fs::path model = folder / std::string(name);
        // The error_code form does not throw, so a file-system error counts as not found. Both
        // files are checked before either is loaded.
        if (!fs::exists(model, ec))
            throw MultilingualG2PError::modelLoadFailed(std::string(name) + " not found at " +
                                                        model.string());
    }
    platform::ml::ModelConfiguration configuration;
    // Both models run on the CPU only.
    configuration.computeUnits = platform::ml::ComputeUnits::cpuOnly;
    encoder_ =
        loader_(folder / std::string(ModelNames::MultilingualG2P::encoderFile), configuration);
    decoder_ =
        loader_(folder / std::string(ModelNames::MultilingualG2P::decoderFile), configuration);
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(
    std::string_view word, MultilingualG2PLanguage language) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        // Outside continuous integration, load failures reach the caller; inside it, the word gets
        // none.
        if (!G2PDecoding::inContinuousIntegration()) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " +
                        std::string(word));
        return std::nullopt;
    }
    if (!encoder_ || !decoder_) return std::nullopt;

    const std::string prompt = promptPrefix(language) + std::string(word);
    std::vector<std::int32_t> ids;
    ids.reserve(prompt.size());
    // Each prompt byte, read as unsigned 0 to 255, becomes a token id by adding byteOffset. The
    // attention mask is all ones of the same length.
    for (const char byte : prompt) ids.push_back(static_cast<unsigned char>(byte) + byteOffset);
    const MultiArray attention = G2PDecoding::int32Row(std::vector<std::int32_t>(ids.size(), 1));

    const DictionaryFeatureProvider encoderInput(
        {{"input_ids", G2PDecoding::int32Row(ids)}, {"attention_mask", attention}});
    std::optional<MultiArray> hidden;
    try {
        // An exception from prediction and a missing last_hidden_state output both end as
        // encoderPredictionFailed.
        hidden = G2PDecoding::arrayOutput(*encoder_->prediction(encoderInput), "last_hidden_state");
    } catch (const std::exception&) {
    }
    if (!hidden) throw MultilingualG2PError::encoderPredictionFailed();

    // Decoding starts from padTokenId alone. Each step feeds the whole sequence so far back in and
    // appends one token.
    std::vector<std::int32_t> decoderIds{padTokenId};
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto length = static_cast<std::int64_t>(decoderIds.size());
        const DictionaryFeatureProvider decoderInput(
            {{"decoder_input_ids", G2PDecoding::int32Row(decoderIds)},
             {"encoder_hidden_states", *hidden},
             {"encoder_attention_mask", attention}});
        const auto best = G2PDecoding::nextToken(*decoder_, decoderInput, length);
        if (!best) throw MultilingualG2PError::decoderPredictionFailed();
        // The end token is never stored, and reaching maxDecodeSteps ends the loop with whatever
        // was produced.
        if (*best == eosTokenId) break;
        decoderIds.push_back(*best);
    }

    std::string bytes;
    // Starts at 1 to skip the leading pad token. Ids that do not map back to a byte value are
    // dropped.
    for (std::size_t i = 1; i < decoderIds.size(); ++i) {
        const std::int32_t value = decoderIds[i] - byteOffset;
        if (value >= 0 && value <= 255) bytes.push_back(static_cast<char>(value));
    }
    // An empty result, or bytes that are not valid UTF-8, give none rather than an error.
    if (bytes.empty() || !unicode::isValidUtf8(bytes)) return std::nullopt;
    std::vector<std::string> symbols;
    for (std::string& character : StringUtils::graphemeClusters(bytes)) {
        const auto scalars = unicode::scalars(character);
        // Clusters made only of blank scalars, such as spaces between symbols, are dropped.
        if (std::all_of(scalars.begin(), scalars.end(), unicode::isBlank)) continue;
        symbols.push_back(std::move(character));
    }
    return symbols;
}

}  // namespace sonaveil
