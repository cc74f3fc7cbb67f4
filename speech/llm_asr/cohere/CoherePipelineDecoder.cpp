/*
 * Greedy decoding with a key/value-cached decoder model, plus the mask, penalty and array helpers
 * it uses. decode fills each layer's cache inputs with zero arrays, sets the encoder states and a
 * cross-attention mask, then feeds the prompt ids one position at a time. After the prompt it
 * feeds back each best-scoring token. Each step writes the token, its position and the
 * self-attention mask into arrays already in the input set, runs the model, and picks the best id,
 * applying repetition and n-gram filters only when they can change a score. It then moves the
 * returned caches in as the next step's inputs, and stops at the end token or the position limit.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "accel/Half.hpp"
#include "accel/Vector.hpp"
#include "ml/FeatureProvider.hpp"
#include "sonaveil/llm_asr/cohere/CohereAsrError.hpp"
#include "sonaveil/llm_asr/cohere/CoherePipeline.hpp"

namespace sonaveil {
namespace ml = platform::ml;
namespace accel = platform::accel;

namespace {

// kMasked marks attention positions to hide; kBanned overwrites the score of a banned token.
constexpr double kMasked = -10000.0;
constexpr float kBanned = -1.0e9f;
// Must equal the length of CohereAsrConfig::promptSequence, which decode indexes for every
// position below this one.
constexpr std::int64_t kPromptLength = 10;
constexpr std::size_t kLayers = static_cast<std::size_t>(CohereAsrConfig::numDecoderLayers);

// Sets elements [begin, end) of a dense array we made ourselves.
void fillRange(const ml::MultiArray& array, std::int64_t begin, std::int64_t end, double value) {
    // Float16 and float32 values are written straight into the buffer; other element types go
    // through setValue one element at a time.
    if (begin >= end) return;
    switch (array.dataType()) {
        case ml::MultiArrayDataType::float16: {
            auto* p = array.dataAs<ml::Float16>();
            std::fill(p + begin, p + end, static_cast<ml::Float16>(value));
            break;
        }
        case ml::MultiArrayDataType::float32: {
            auto* p = array.dataAs<float>();
            std::fill(p + begin, p + end, static_cast<float>(value));
            break;
        }
        default:
            for (std::int64_t i = begin; i < end; ++i) array.setValue(i, value);
    }
}

// Reads every element as a float into out, in block for the two float types.
void readScores(const ml::MultiArray& array, std::vector<float>& out) {
    // count is the element total over all dimensions, so a multi-dimensional logits array is read
    // flat.
    const auto count = static_cast<std::size_t>(array.count());
    out.resize(count);
    if (array.isContiguous() && array.dataType() == ml::MultiArrayDataType::float16) {
        const auto* bits = static_cast<const std::uint16_t*>(array.dataPointer());
        accel::convertHalfToFloat(std::span<const std::uint16_t>(bits, count), out);
    } else if (array.isContiguous() && array.dataType() == ml::MultiArrayDataType::float32) {
        const auto* values = static_cast<const float*>(array.dataPointer());
        std::copy_n(values, count, out.begin());
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
        }
    }
}

// Index of the largest score, the lowest on a tie; NaN never wins (index 0 when nothing is a
// number).
std::size_t bestIndex(std::span<const float> scores) { return accel::maxWithIndex(scores).index; }

// The same for the decoder's own scores, read where they lie when they are a dense run of 16- or
// 32-bit floats; otherwise they are read into scratch first.
std::size_t bestIndex(const ml::MultiArray& logits, std::vector<float>& scratch) {
    if (logits.isContiguous()) {
        const auto count = static_cast<std::size_t>(logits.count());
        if (logits.dataType() == ml::MultiArrayDataType::float16) {
            const auto* bits = static_cast<const std::uint16_t*>(logits.dataPointer());
            return accel::halfMaxWithIndex(std::span<const std::uint16_t>(bits, count)).index;
        }
        if (logits.dataType() == ml::MultiArrayDataType::float32) {
            const auto* values = static_cast<const float*>(logits.dataPointer());
            return bestIndex(std::span<const float>(values, count));
        }
    }
    readScores(logits, scratch);
    return bestIndex(scratch);
}

// The decoder's inputs of one call; each step replaces the values, never the names.
class DecoderInputs final : public ml::FeatureProvider {
  public:
    using Slot = std::map<std::string, ml::FeatureValue>::iterator;

    // emplace keeps an existing entry, so asking for a name twice returns the same slot. Map
    // iterators stay valid as later names are added, which lets decode hold a slot while it
    // inserts others.
    Slot slot(const std::string& name) { return values_.emplace(name, ml::FeatureValue()).first; }

    std::set<std::string> featureNames() const override {
        std::set<std::string> names;
        for (const auto& [name, value] : values_) names.insert(name);
        return names;
    }
    std::optional<ml::FeatureValue> featureValue(const std::string& name) const override {
        const auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

  private:
    std::map<std::string, ml::FeatureValue> values_;
};

// Finds the outputs the loop reads, the sixteen updated caches and "logits", in one walk over the
// returned map (whose names are sorted) instead of a lookup for each.
class DecoderOutputs {
  public:
    // logits take the last place in the found array; each cache takes its index in cacheNames.
    static constexpr std::size_t kLogits = 2 * kLayers;
    using Found = std::array<ml::FeatureValue*, 2 * kLayers + 1>;

    explicit DecoderOutputs(const std::array<std::string, 2 * kLayers>& cacheNames) {
        for (std::size_t i = 0; i < cacheNames.size(); ++i) wanted_.emplace_back(cacheNames[i], i);
        wanted_.emplace_back("logits", kLogits);
        // Sorted by name so find can walk this list in step with the model's name-ordered outputs.
        std::sort(wanted_.begin(), wanted_.end());
    }

    // The value of each wanted output, null where the model returned none. A model that returns
    // just these outputs costs one comparison of names each.
    Found find(ml::Model::Features& outputs) const {
        Found found{};
        auto wanted = wanted_.begin();
        for (auto it = outputs.begin(); it != outputs.end() && wanted != wanted_.end();) {
            if (it->first == wanted->first) {
                found[wanted->second] = &it->second;
                ++it;
                ++wanted;
            } else if (it->first < wanted->first) {
                ++it;  // an output the loop does not read
            } else {
                ++wanted;  // a wanted output the model did not return
            }
        }
        return found;
    }

  private:
    std::vector<std::pair<std::string, std::size_t>> wanted_;
};

}  // namespace

// Uses the element type declared for the first key cache input, or float16 when the model declares
// none. Every cache and mask in decode uses this type.
ml::MultiArrayDataType CoherePipeline::cacheDataType(const ml::Model& decoder) {
    const auto* cache = decoder.modelDescription().input("k_cache_0");
    if (cache && cache->type == ml::FeatureType::multiArray && cache->multiArrayConstraint) {
        return cache->multiArrayConstraint->dataType;
    }
    return ml::MultiArrayDataType::float16;
}

void CoherePipeline::zeroFill(const ml::MultiArray& array) {
    const auto type = array.dataType();
    const bool blockType = type == ml::MultiArrayDataType::float16 ||
                           type == ml::MultiArrayDataType::float32 ||
                           type == ml::MultiArrayDataType::int32;
    // All-zero bytes mean zero in these three types, so a contiguous array is cleared with one
    // memset.
    if (blockType && array.isContiguous()) {
        std::memset(array.dataPointer(), 0,
                    static_cast<std::size_t>(array.count()) * ml::elementSize(type));
        return;
    }
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

ml::MultiArray CoherePipeline::makeCrossAttentionMask(std::int64_t encoderSequenceLength,
                                                      std::int64_t validLength,
                                                      ml::MultiArrayDataType type) {
    ml::MultiArray mask({1, 1, 1, encoderSequenceLength}, type);
    zeroFill(mask);
    // validLength is clamped to [0, S]. Encoder positions below it stay 0 and the rest get
    // kMasked. Example: S 438 and validLength 400 mask the last 38.
    const std::int64_t cut =
        std::max<std::int64_t>(0, std::min(encoderSequenceLength, validLength));
    fillRange(mask, cut, encoderSequenceLength, kMasked);
    return mask;
}

ml::MultiArray CoherePipeline::makeSelfAttentionMask(std::int64_t position, bool usesStaticSelfMask,
                                                     ml::MultiArrayDataType type) {
    // The growing mask is all zeros, with one entry per position so far. The full-width mask has
    // maxSeqLen entries, and positions after the current one are masked.
    if (!usesStaticSelfMask) {
        ml::MultiArray mask({1, 1, 1, position + 1}, type);
        zeroFill(mask);
        return mask;
    }
    const std::int64_t width = CohereAsrConfig::maxSeqLen;
    ml::MultiArray mask({1, 1, 1, width}, type);
    zeroFill(mask);
    fillRange(mask, std::min(width, position + 1), width, kMasked);
    return mask;
}

std::vector<float> CoherePipeline::floatValues(const ml::MultiArray& array) {
    std::vector<float> values;
    readScores(array, values);
    return values;
}

void CoherePipeline::applyRepetitionPenalty(std::span<float> scores, std::span<const int> history,
                                            float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    std::vector<int> distinct(history.begin(), history.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // Each distinct id is penalised once, however often it occurred. Positive scores are divided
    // and negative ones multiplied, so a penalty above 1 lowers both. Example: with 1.2, 3 becomes
    // 2.5 and −2 becomes −2.4. Ids outside the score range are skipped.
    for (const int id : distinct) {
        if (id < 0 || static_cast<std::size_t>(id) >= scores.size()) continue;
        float& score = scores[static_cast<std::size_t>(id)];
        score = score >= 0.0f ? score / penalty : score * penalty;
    }
}

void CoherePipeline::applyNoRepeatNgram(std::span<float> scores, std::span<const int> history,
                                        int n) {
    const auto h = static_cast<std::int64_t>(history.size());
    // The key needs at least n − 1 tokens of history, and an n below 1 turns the filter off.
    if (n < 1 || h < n - 1) return;
    const auto ban = [&](int id) {
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) {
            scores[static_cast<std::size_t>(id)] = kBanned;
        }
    };
    // With n of 1 the key is empty, so every token already seen is banned.
    if (n == 1) {
        for (const int id : history) ban(id);
        return;
    }
    const auto keyLength = static_cast<std::size_t>(n - 1);
    const auto key = history.subspan(history.size() - keyLength);
    // Bans each token that followed an earlier occurrence of the last n − 1 tokens. Example: n 3
    // and history 4 7 9 4 7 give key 4 7, which is found at the start followed by 9, so 9 is
    // banned.
    for (std::int64_t i = 0; i + n <= h; ++i) {
        const auto start = static_cast<std::size_t>(i);
        if (std::equal(key.begin(), key.end(),
                       history.begin() + static_cast<std::ptrdiff_t>(start))) {
            ban(history[start + keyLength]);
        }
    }
}

std::vector<int> CoherePipeline::decode(const ml::MultiArray& encoderHiddenStates,
                                        int encoderLength, CohereAsrConfig::Language language,
                                        int maxNewTokens, int noRepeatNgram,
                                        const ml::Model& decoder, float repetitionPenalty,
                                        bool usesStaticSelfMask) const {
    // A negative limit would never be reached: every limit of 0 or less decodes nothing.
    const std::int64_t limit = kPromptLength + static_cast<std::int64_t>(maxNewTokens);
    if (limit <= 0) return {};
    if (encoderHiddenStates.shape().size() < 2) {
        throw CohereAsrError::decodingFailed("encoder hidden states have shape " +
                                             encoderHiddenStates.shapeDescription() +
                                             ", expected at least two dimensions");
    }
    // Positions never go past maxSeqLen, the width of the caches and the full self-attention mask.
    const std::int64_t positionLimit = std::min(limit, CohereAsrConfig::maxSeqLen);
    const auto type = cacheDataType(decoder);

    DecoderInputs inputs;
    std::array<std::string, 2 * kLayers> outputNames;
    std::array<ml::MultiArray*, 2 * kLayers> caches;
    const ml::Shape cacheShape = {1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                  CohereAsrConfig::headDim};
    // Cache inputs are named k_cache_l and v_cache_l, and their updated values come back under the
    // same name plus _out. caches holds pointers into the slots, which stay valid because map
    // entries do not move.
    for (std::size_t l = 0; l < kLayers; ++l) {
        for (std::size_t kv = 0; kv < 2; ++kv) {
            const std::string name = (kv == 0 ? "k_cache_" : "v_cache_") + std::to_string(l);
            outputNames[2 * l + kv] = name + "_out";
            // New arrays come zero-filled. Each step replaces the array in its input slot.
            auto& slot = inputs.slot(name)->second;
            slot = ml::MultiArray(cacheShape, type);
            caches[2 * l + kv] = slot.multiArray();
        }
    }
    const DecoderOutputs wanted(outputNames);
    inputs.slot("encoder_hidden_states")->second = encoderHiddenStates;
    inputs.slot("cross_attention_mask")->second =
        makeCrossAttentionMask(encoderHiddenStates.shape()[1], encoderLength, type);
    // The model reads its inputs before a prediction returns, so the token, its position and the
    // self-attention mask live in arrays made once and changed between steps: the full-width mask
    // unmasks one more entry per step, the growing one is a longer view of one zero row.
    const auto selfMask = inputs.slot("attention_mask");
    // The full-width row starts with only position 0 open. The growing row is made once at full
    // length, so views up to maxSeqLen fit inside it.
    const ml::MultiArray maskRow =
        usesStaticSelfMask ? makeSelfAttentionMask(0, true, type)
                           : makeSelfAttentionMask(CohereAsrConfig::maxSeqLen - 1, false, type);
    if (usesStaticSelfMask) selfMask->second = maskRow;
    ml::MultiArray inputId({1, 1}, ml::MultiArrayDataType::int32);
    ml::MultiArray positionId({1, 1}, ml::MultiArrayDataType::int32);
    inputs.slot("input_id")->second = inputId;
    inputs.slot("position_id")->second = positionId;

    const std::vector<int> prompt = CohereAsrConfig::promptSequence(language);
    std::vector<int> history;
    std::vector<int> generated;
    history.reserve(static_cast<std::size_t>(positionLimit));
    generated.reserve(static_cast<std::size_t>(positionLimit));
    std::vector<float> scores;
    std::int64_t position = 0;
    // Prompt ids are fed at positions 0 to 9 whatever the model predicts. From the last prompt
    // position on, the best id is kept and fed back.
    int token = prompt[0];
    while (true) {
        inputId.dataAs<std::int32_t>()[0] = token;
        positionId.dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(position);
        if (usesStaticSelfMask) {
            fillRange(maskRow, position, position + 1, 0.0);
        } else {
            selfMask->second = ml::MultiArray::view(maskRow, 0, {1, 1, 1, position + 1},
                                                    {position + 1, position + 1, position + 1, 1});
        }

        auto outputs = decoder.predictionFeatures(inputs);
        const auto found = wanted.find(outputs);
        const ml::MultiArray* logits =
            found[DecoderOutputs::kLogits] ? found[DecoderOutputs::kLogits]->multiArray() : nullptr;
        if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        if (logits->count() == 0) {
            throw CohereAsrError::decodingFailed("Decoder output 'logits' has shape " +
                                                 logits->shapeDescription() + " and no scores");
        }
        // Without a filter that can change a score, the best is read straight from the output.
        const bool penalises = repetitionPenalty != 1.0f && !history.empty();
        const bool bans =
            noRepeatNgram >= 1 && static_cast<std::int64_t>(history.size()) >= noRepeatNgram - 1;
        int best = 0;
        // readScores copies the logits into scores for the filters to change. The fast path only
        // reads the logits, using scores as scratch when the logits are not dense floats.
        if (penalises || bans) {
            readScores(*logits, scores);
            applyRepetitionPenalty(scores, history, repetitionPenalty);
            applyNoRepeatNgram(scores, history, noRepeatNgram);
            best = static_cast<int>(bestIndex(scores));
        } else {
            best = static_cast<int>(bestIndex(*logits, scores));
        }
        // history holds every token fed so far, prompt ids included, so the filters also act on
        // prompt ids.
        history.push_back(token);
        // The prediction at the last prompt position is the first generated token. An end token
        // ends decoding and is not kept.
        if (position >= kPromptLength - 1) {
            if (best == CohereAsrConfig::SpecialTokens::eosToken) return generated;
            generated.push_back(best);
        }
        // Every cache must come back on every step; if one is missing, decoding fails and the
        // error names layer i / 2.
        for (std::size_t i = 0; i < caches.size(); ++i) {
            ml::MultiArray* updated = found[i] ? found[i]->multiArray() : nullptr;
            if (!updated) {
                throw CohereAsrError::decodingFailed("Missing updated cache for layer " +
                                                     std::to_string(i / 2));
            }
            // The returned array itself becomes the next step's input.
            *caches[i] = std::move(*updated);
        }
        const std::int64_t next = position + 1;
        // Stops once the next position reaches positionLimit, so a limit below the prompt length
        // returns with nothing generated.
        if (next == positionLimit) return generated;
        token = next < kPromptLength ? prompt[static_cast<std::size_t>(next)] : best;
        position = next;
    }
}

}  // namespace sonaveil
