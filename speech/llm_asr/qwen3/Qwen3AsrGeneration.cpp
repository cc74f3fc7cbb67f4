// Greedy generation on the stateful decoder and the byte-level text of the generated ids.
#include <algorithm>
#include <array>
#include <stdexcept>

#include "accel/Vector.hpp"
#include "llm_asr/qwen3/Qwen3Logging.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrManager.hpp"
#include "foundation/UnicodeText.hpp"

namespace sonaveil {
namespace ml = platform::ml;
namespace cfg = Qwen3AsrConfig;

namespace {

// Written into the prefill mask at every position a prompt token may not attend to.
constexpr float kMasked = -1e9f;

// Scores of the next token: the first vocabSize values of "logits" in storage order. The
// outputs are read where they lie; only another element type or layout is copied out.
class Scores {
  public:
    // The returned span points into the outputs or into buffer_, so it stays usable only while
    // those outputs live and until the next read. Both callers take argmax on it at once.
    std::span<const float> read(const ml::Model::Features& outputs) {
        const auto found = outputs.find("logits");
        const ml::MultiArray* logits =
            found != outputs.end() ? found->second.multiArray() : nullptr;
        if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
        const auto needed = static_cast<std::size_t>(cfg::vocabSize);
        // A shorter output would be read past its end.
        if (static_cast<std::size_t>(logits->count()) < needed) {
            throw Qwen3AsrError::decoderFailed("logits holds " + std::to_string(logits->count()) +
                                               " values, expected at least " +
                                               std::to_string(needed));
        }
        // Any other element type or layout goes through value(i) into buffer_, which is kept
        // between calls so each step reuses the allocation.
        if (logits->dataType() == ml::MultiArrayDataType::float32 && logits->isContiguous()) {
            return {logits->dataAs<float>(), needed};
        }
        buffer_.resize(needed);
        for (std::size_t i = 0; i < needed; ++i) {
            buffer_[i] = static_cast<float>(logits->value(static_cast<std::int64_t>(i)));
        }
        return buffer_;
    }

  private:
    std::vector<float> buffer_;
};

// The inputs of one decoding step, made once and rewritten in place: the new token's embedding
// row, its rotary row and a mask over every position so far. The mask is all zeros (each step
// sees the whole cache), so every step's mask is a view of one zeroed row of full capacity.
class StepInputs : public ml::FeatureProvider {
  public:
    // Every array is allocated once here; the mask row has full cache capacity, so any later mask
    // length fits.
    StepInputs(std::int64_t width, std::int64_t head)
        : hidden_(ml::MultiArray({1, 1, width}, ml::MultiArrayDataType::float32)),
          cos_(ml::MultiArray({1, 1, head}, ml::MultiArrayDataType::float32)),
          sin_(ml::MultiArray({1, 1, head}, ml::MultiArrayDataType::float32)),
          maskRow_(
              ml::MultiArray({1, 1, 1, cfg::maxCacheSeqLen}, ml::MultiArrayDataType::float32)) {}

    std::span<float> hidden() {
        return {hidden_.multiArray()->dataAs<float>(),
                static_cast<std::size_t>(hidden_.multiArray()->count())};
    }
    float* cos() { return cos_.multiArray()->dataAs<float>(); }
    float* sin() { return sin_.multiArray()->dataAs<float>(); }
    // Positions 0 ..< length visible.
    void setMaskLength(std::int64_t length) {
        // A [1,1,1,length] window onto the first length values of maskRow_; e.g. length 5 exposes
        // values 0 … 4. length must not exceed maxCacheSeqLen, which generate's limit keeps.
        mask_ = ml::MultiArray::view(*maskRow_.multiArray(), 0, {1, 1, 1, length},
                                     {length, length, length, 1});
    }

    std::set<std::string> featureNames() const override {
        return {"hidden_states", "position_cos", "position_sin", "attention_mask"};
    }
    std::optional<ml::FeatureValue> featureValue(const std::string& name) const override {
        if (name == "hidden_states") return hidden_;
        if (name == "position_cos") return cos_;
        if (name == "position_sin") return sin_;
        if (name == "attention_mask") return mask_;
        return std::nullopt;
    }

  private:
    ml::FeatureValue hidden_;
    ml::FeatureValue cos_;
    ml::FeatureValue sin_;
    ml::FeatureValue maskRow_;
    ml::FeatureValue mask_;
};

// Greedy choice: the index of the highest score.
std::int64_t argmax(std::span<const float> scores) {
    return static_cast<std::int64_t>(platform::accel::maxWithIndex(scores).index);
}

// A token in eosTokenIds ends generation and is never kept.
bool isStop(std::int64_t token) { return cfg::eosTokenIds.contains(token); }

// The caller supplies exactly as many values as the shape holds.
ml::MultiArray floats(const ml::Shape& shape, std::span<const float> values) {
    ml::MultiArray array(shape, ml::MultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), array.dataAs<float>());
    return array;
}

// Byte-level pieces: the 188 printable bytes stand for themselves, the other 68 bytes for the
// scalars 256 … 323 in increasing order.
const std::array<std::int16_t, 324>& byteDecoder() {
    // Entries for the 68 non-printable bytes below 256 keep -1, so those scalars decode to
    // nothing. Bytes 0 … 32 are all non-printable, so byte 32 sits at scalar 256 + 32 = 288.
    static const std::array<std::int16_t, 324> table = [] {
        std::array<std::int16_t, 324> out{};
        out.fill(-1);
        int next = 256;
        for (int b = 0; b < 256; ++b) {
            // 188 printable values: 94 from 33 … 126, 12 from 161 … 172 and 82 from 174 … 255.
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
            out[static_cast<std::size_t>(printable ? b : next++)] = static_cast<std::int16_t>(b);
        }
        return out;
    }();
    return table;
}

}  // namespace

std::vector<std::int64_t> Qwen3AsrManager::generate(
    std::span<const float> embeddings, std::int64_t promptLength, int maxNewTokens,
    const ml::Model& decoder, const EmbeddingWeights& embeddingWeights) const {
    // A fresh state per call, so each generation starts from an empty cache.
    const auto state = decoder.makeState();
    if (promptLength < 1) throw Qwen3AsrError::generationFailed("Prompt is empty");
    // New tokens may only fill what the cache has left after the prompt. E.g. a 100-token prompt
    // with maxNewTokens 50 gives 50 if 150 positions fit, and fewer otherwise.
    const std::int64_t limit =
        std::min<std::int64_t>(maxNewTokens, cfg::maxCacheSeqLen - promptLength);
    if (limit < 1) {
        throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(promptLength) +
                                              " exceeds cache capacity " +
                                              std::to_string(cfg::maxCacheSeqLen));
    }
    const std::int64_t width = cfg::hiddenSize;
    const std::int64_t head = rope_.headDim;
    // embeddings holds promptLength rows of width floats back to back; values beyond them are
    // ignored.
    if (static_cast<std::int64_t>(embeddings.size()) < promptLength * width) {
        throw std::invalid_argument("fewer prompt embeddings than the prompt length");
    }

    const double prefillStart = qwen3::now();
    Scores scores;
    // The prefill's inputs and outputs are let go before decoding starts.
    const std::int64_t first = [&] {
        const auto [cosines, sines] = rope_.computeRange(0, promptLength);
        ml::MultiArray mask({1, 1, promptLength, promptLength}, ml::MultiArrayDataType::float32);
        float* m = mask.dataAs<float>();
        // Causal mask: row i masks the columns after i. With 3 prompt tokens, row 0 masks columns
        // 1 and 2, row 1 masks column 2, and row 2 masks none.
        for (std::int64_t i = 0; i < promptLength; ++i) {
            std::fill(m + i * promptLength + i + 1, m + (i + 1) * promptLength, kMasked);
        }
        const ml::DictionaryFeatureProvider prefill(
            {{"hidden_states",
              floats({1, promptLength, width},
                     embeddings.first(static_cast<std::size_t>(promptLength * width)))},
             {"position_cos", floats({1, promptLength, head}, cosines)},
             {"position_sin", floats({1, promptLength, head}, sines)},
             {"attention_mask", ml::FeatureValue(mask)}});
        // This call fills the state's cache with every prompt position, and its scores pick the
        // first new token.
        return argmax(scores.read(decoder.predictionFeatures(prefill, *state)));
    }();
    std::vector<std::int64_t> tokens;
    tokens.reserve(static_cast<std::size_t>(limit));
    // The first token counts toward limit; if it is a stop token nothing is kept and the loop
    // below is skipped.
    if (!isStop(first)) tokens.push_back(first);
    qwen3::managerLogger().debug("Prefill: " + qwen3::fixed(qwen3::now() - prefillStart, 3) +
                                 "s for " + std::to_string(promptLength) + " tokens");

    StepInputs input(width, head);
    const double decodeStart = qwen3::now();
    std::int64_t position = promptLength;
    if (!tokens.empty()) {
        // Steps 1 … limit-1, so at most limit tokens in all. Each step feeds the last kept token,
        // whose cache position is position.
        for (std::int64_t step = 1; step < limit; ++step) {
            embeddingWeights.embedding(tokens.back(), input.hidden());
            rope_.fill(position, input.cos(), input.sin());
            ++position;
            // Set after the increment, so the mask covers the token just fed at index position-1
            // and every earlier one.
            input.setMaskLength(position);
            const auto outputs = decoder.predictionFeatures(input, *state);
            const std::int64_t next = argmax(scores.read(outputs));
            if (isStop(next)) break;
            tokens.push_back(next);
        }
    }
    const double seconds = qwen3::now() - decodeStart;
    // Milliseconds per kept token, or 0 when none are kept; it is only logged.
    const double perToken =
        tokens.empty() ? 0.0 : seconds / static_cast<double>(tokens.size()) * 1000.0;
    qwen3::managerLogger().debug("Decode: " + qwen3::fixed(seconds, 3) + "s for " +
                                 std::to_string(tokens.size()) + " tokens (" +
                                 qwen3::fixed(perToken, 1) + "ms/tok)");
    return tokens;
}

std::string Qwen3AsrManager::decodeTokens(std::span<const std::int64_t> tokens,
                                          const Qwen3AsrModels::Vocabulary& vocabulary) {
    // Everything up to and including the first ASR-text marker is dropped; without a marker every
    // token is kept.
    const auto marker = std::find(tokens.begin(), tokens.end(), cfg::asrTextTokenId);
    if (marker != tokens.end()) tokens = tokens.subspan(marker - tokens.begin() + 1);

    std::string joined;
    for (const std::int64_t id : tokens) {
        const auto it = vocabulary.find(id);
        // Ids missing from the vocabulary are dropped.
        if (it != vocabulary.end()) joined += it->second;
    }
    std::string bytes;
    bytes.reserve(joined.size());
    const auto& decoder = byteDecoder();
    // Each scalar of the joined pieces maps back to one byte. Scalars with no byte, such as any
    // above 323, are dropped.
    for (const char32_t scalar : unicode::scalars(joined)) {
        if (scalar < decoder.size() && decoder[scalar] >= 0) {
            bytes.push_back(static_cast<char>(decoder[scalar]));
        }
    }
    // Invalid bytes, such as a character cut off at the end, discard the byte decoding as a whole.
    if (!unicode::isValidUtf8(bytes)) {
        // Keep what can be shown: the pieces' own text, ASCII only.
        bytes.clear();
        std::copy_if(joined.begin(), joined.end(), std::back_inserter(bytes),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    // Leading and trailing whitespace is removed from whichever result was kept.
    return unicode::trimmedWhitespace(bytes);
}

}  // namespace sonaveil
