/*
 * Turns one word into phonemes using a grapheme-to-phoneme encoder and decoder that are loaded
 * lazily from the TTS cache folder. phonemize maps the word's grapheme clusters to ids between the
 * begin and end tokens and runs the encoder once. It then runs the decoder greedily on the growing
 * prefix until the end token appears or maxDecodeSteps is reached, and maps the decoded ids back
 * to phoneme strings. The vocabulary and both models live in the instance, guarded by mutex_,
 * which each public entry point holds for its whole call.
 */
#include "sonaveil/tts/frontend/G2PModel.hpp"

#include <limits>

#include "files/RegularFile.hpp"
#include "foundation/JsonFields.hpp"
#include "foundation/NumberText.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/foundation/ModelNames.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/frontend/TtsCacheDirectory.hpp"
#include "tts/frontend/G2PDecoding.hpp"

namespace sonaveil {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using G2PModelError = G2PModel::G2PModelError;

// Each factory pairs a Kind with a fixed message; the two load errors append the caller's detail.
G2PModelError G2PModelError::vocabLoadFailed(const std::string& detail) {
    return G2PModelError(Kind::vocabLoadFailed, "Failed to load G2P g2p_vocab.json: " + detail);
}

G2PModelError G2PModelError::modelLoadFailed(const std::string& detail) {
    return G2PModelError(Kind::modelLoadFailed, "Failed to load G2P CoreML model: " + detail);
}

G2PModelError G2PModelError::encoderPredictionFailed() {
    return G2PModelError(Kind::encoderPredictionFailed, "G2P encoder prediction failed.");
}

G2PModelError G2PModelError::decoderPredictionFailed() {
    return G2PModelError(Kind::decoderPredictionFailed, "G2P decoder prediction failed.");
}

G2PModel::G2PModel(G2PModelLoader loader) : loader_(std::move(loader)) {}

// A single instance built on first use; C++ makes that construction thread-safe.
G2PModel& G2PModel::shared() {
    static G2PModel instance;
    return instance;
}

namespace {

// Accepts only integer JSON numbers that fit in 32 bits; unsigned values are read as uint64 so
// that large ones are compared without conversion.
std::optional<std::int32_t> vocabularyId(const json::Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

}  // namespace

// Expects an object holding grapheme_to_id and id_to_phoneme objects; any other shape throws
// vocabLoadFailed.
G2PModel::Vocabulary G2PModel::parseVocabulary(std::string_view text) {
    const json::Json root = json::parse(text);
    const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    if (!root.is_object()) throw invalid();
    const auto graphemes = root.find("grapheme_to_id");
    const auto phonemes = root.find("id_to_phoneme");
    if (graphemes == root.end() || !graphemes->is_object() || phonemes == root.end() ||
        !phonemes->is_object())
        throw invalid();
    Vocabulary vocabulary;
    // Ids travel to the models as 32-bit integers: one that does not fit makes the file unusable.
    for (const auto& [key, value] : graphemes->items()) {
        const auto id = vocabularyId(value);
        if (!id) throw invalid();
        // Every grapheme id must be valid, but only keys that are exactly one grapheme cluster
        // enter the map, so a two-letter key is dropped.
        if (StringUtils::graphemeClusters(key).size() == 1) vocabulary.graphemeToId[key] = *id;
    }
    for (const auto& [key, value] : phonemes->items()) {
        // Values must be strings; keys that do not parse as decimal integers are skipped.
        if (!value.is_string()) throw invalid();
        if (const auto id = detail::parseDecimalInt(key))
            vocabulary.idToPhoneme[*id] = value.get<std::string>();
    }
    // A special id that is missing or is not a 32-bit integer leaves the value Vocabulary starts
    // with.
    const auto special = [&](const char* key, std::int32_t& target) {
        const auto found = root.find(key);
        if (found == root.end()) return;
        if (const auto id = vocabularyId(*found)) target = *id;
    };
    special("bos_token_id", vocabulary.bosTokenId);
    special("eos_token_id", vocabulary.eosTokenId);
    special("unk_token_id", vocabulary.unkTokenId);
    return vocabulary;
}

void G2PModel::ensureModelsLoaded() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

// The caller must hold mutex_. Returns at once when all three parts are present; otherwise the
// vocabulary loads first, so if a model is then missing, vocabulary_ stays set and a later call
// loads everything again.
void G2PModel::loadLocked() {
    if (vocabulary_ && encoder_ && decoder_) return;
    const fs::path folder = TtsCacheDirectory::g2pModelDirectory();
    const fs::path vocabularyFile = folder / std::string(ModelNames::G2P::vocabularyFile);
    std::error_code ec;
    // Because an error_code is passed, a filesystem error reads as not found instead of throwing.
    if (!fs::exists(vocabularyFile, ec)) {
        throw G2PModelError::vocabLoadFailed(std::string(ModelNames::G2P::vocabularyFile) +
                                             " not found at " + vocabularyFile.string());
    }
    platform::files::RegularFile input(vocabularyFile);
    vocabulary_ = parseVocabulary(input.readAll());
    logger_.info("Loaded G2P vocab (" + std::to_string(vocabulary_->graphemeToId.size()) +
                 " graphemes, " + std::to_string(vocabulary_->idToPhoneme.size()) + " phonemes)");

    // Both model files are checked before either one is loaded.
    for (const std::string_view name :
         {ModelNames::G2P::encoderFile, ModelNames::G2P::decoderFile}) {
        const fs::path model = folder / std::string(name);
        if (!fs::exists(model, ec))
            throw G2PModelError::modelLoadFailed(std::string(name) + " not found at " +
                                                 model.string());
    }
    platform::ml::ModelConfiguration configuration;
    // Both models run on the CPU only.
    configuration.computeUnits = ComputeUnits::cpuOnly;
    encoder_ = loader_(folder / std::string(ModelNames::G2P::encoderFile), configuration);
    decoder_ = loader_(folder / std::string(ModelNames::G2P::decoderFile), configuration);
    logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        // A load failure becomes none only under CI; anywhere else it is rethrown.
        if (!G2PDecoding::inContinuousIntegration()) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }
    // Covers a loader that returned null.
    if (!vocabulary_ || !encoder_ || !decoder_) return std::nullopt;
    const Vocabulary& vocabulary = *vocabulary_;

    // The word cat becomes bos, the ids of c, a and t, then eos; an unknown grapheme takes
    // unkTokenId.
    std::vector<std::int32_t> ids{vocabulary.bosTokenId};
    for (const std::string& character : StringUtils::graphemeClusters(word)) {
        const auto found = vocabulary.graphemeToId.find(character);
        ids.push_back(found != vocabulary.graphemeToId.end() ? found->second
                                                             : vocabulary.unkTokenId);
    }
    ids.push_back(vocabulary.eosTokenId);

    const DictionaryFeatureProvider encoderInput({{"input_ids", G2PDecoding::int32Row(ids)}});
    std::optional<MultiArray> hidden;
    try {
        hidden =
            G2PDecoding::arrayOutput(*encoder_->prediction(encoderInput), "encoder_hidden_states");
    } catch (const std::exception&) {
    }
    // Both a thrown std::exception and a missing encoder_hidden_states output end here.
    if (!hidden) throw G2PModelError::encoderPredictionFailed();

    std::vector<std::int32_t> decoded{vocabulary.bosTokenId};
    // Each step reruns the decoder on the whole prefix; reaching maxDecodeSteps stops decoding
    // without an error.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto length = static_cast<std::int64_t>(decoded.size());
        std::vector<std::int32_t> positions(decoded.size());
        for (std::size_t i = 0; i < positions.size(); ++i)
            positions[i] = static_cast<std::int32_t>(i + 2);
        MultiArray mask({1, length, length}, MultiArrayDataType::float32);
        auto* cells = mask.dataAs<float>();
        for (std::int64_t i = 0; i < length; ++i) {
            // Entries above the diagonal get -10000 so that position i attends to no later
            // position.
            for (std::int64_t j = i + 1; j < length; ++j) cells[i * length + j] = -10000.0f;
        }
        const DictionaryFeatureProvider decoderInput(
            {{"decoder_input_ids", G2PDecoding::int32Row(decoded)},
             {"encoder_hidden_states", *hidden},
             {"position_ids", G2PDecoding::int32Row(positions)},
             {"causal_mask", mask}});
        const auto best = G2PDecoding::nextToken(*decoder_, decoderInput, length);
        if (!best) throw G2PModelError::decoderPredictionFailed();
        // The end token is not appended, so decoded holds bos followed by the predicted ids.
        if (*best == vocabulary.eosTokenId) break;
        decoded.push_back(*best);
    }

    std::vector<std::string> phonemes;
    for (const std::int32_t id : decoded) {
        // Id 0 and the special tokens are dropped, as are ids with no phoneme entry.
        if (id == 0 || id == vocabulary.bosTokenId || id == vocabulary.eosTokenId ||
            id == vocabulary.unkTokenId)
            continue;
        const auto found = vocabulary.idToPhoneme.find(id);
        if (found != vocabulary.idToPhoneme.end()) phonemes.push_back(found->second);
    }
    // A word that decodes to no known phoneme gives none.
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

}  // namespace sonaveil
