/*
 * Runs greedy token-and-duration decoding over one chunk of encoder frames. At each frame the
 * joint model picks a token and a duration bin: a blank only moves the frame pointer, while an
 * emitted token advances the decoder network, whose projection feeds the next joint call. State
 * carried between chunks lives in TdtDecoderState: the LSTM arrays, the last token, a cached
 * predictor output, and a timeJump telling the next call how far past its end this one stopped.
 * Model calls go through TdtModelInference with one set of StepBuffers, so prepareDecoderStep must
 * run before each jointDecision. On the final chunk, a short tail loop flushes any remaining
 * symbols.
 */
#include "sonaveil/asr/TdtDecoderV3.hpp"

#include <algorithm>
#include <cmath>

#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/asr/EncoderFrameView.hpp"
#include "sonaveil/asr/TokenLanguageFilter.hpp"
#include "sonaveil/foundation/ASRConstants.hpp"
#include "sonaveil/foundation/Cancellation.hpp"

namespace sonaveil {

using platform::ml::MultiArray;

namespace {

// Non-finite probabilities become 0 and the rest are clamped into [0, 1]; for example 1.2 gives 1
// and -0.1 gives 0.
float clampedConfidence(float p) {
    if (!std::isfinite(p)) return 0.0f;
    return std::max(0.0f, std::min(p, 1.0f));
}

// True when the token is listed in ASRConstants::predictorResetTokenIds; such a last token leaves
// no cached predictor output, so the next decode call recomputes it from the context token.
bool isPredictorResetToken(int token) {
    const auto& ids = ASRConstants::predictorResetTokenIds;
    return std::find(ids.begin(), ids.end(), token) != ids.end();
}

void zeroElements(const MultiArray& array) {
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig configuration, AppLogger decoderLogger)
    : logger(std::move(decoderLogger)), config(std::move(configuration)) {}

// Returns the tokens recorded between the start frame and E, stamped with global frames
// frameOffset + t; frameLimit caps how much of encoderSequenceLength is walked, and
// checkCancellation(stop) runs before every joint call.
TdtHypothesis TdtDecoderV3::decode(const MultiArray& encoderOutput, int encoderSequenceLength,
                                   int frameLimit, const platform::ml::Model& decoderModel,
                                   const platform::ml::Model& jointModel, TdtDecoderState& state,
                                   int leadingFrames, bool isFinalChunk, int frameOffset,
                                   std::optional<Language> language, const Vocabulary* vocabulary,
                                   std::optional<int> recordFromFrame,
                                   std::optional<int> startFrame, const std::stop_token& stop) {
    const TdtConfig& tdt = config.tdtConfig();
    const int blank = tdt.blankId;
    // A hypothesis with no tokens whose decState is the caller's state as it stands.
    auto earlyResult = [&] {
        TdtHypothesis empty;
        empty.decState = state;
        return empty;
    };
    // Fewer than two frames leaves nothing to decode, and state is not touched.
    if (encoderSequenceLength < 2) return earlyResult();

    const EncoderFrameView view(encoderOutput, encoderSequenceLength, config.encoderHiddenSize());
    const int C = static_cast<int>(view.count());
    // E is the exclusive end of the walk and L its last frame; for example 120 frames with
    // frameLimit 100 give E = 100 and L = 99.
    const int E = std::min(encoderSequenceLength, frameLimit);
    const int L = E - 1;

    // An explicit startFrame wins; otherwise a carried timeJump offsets leadingFrames; otherwise
    // decoding starts right after the leading frames.
    int s = leadingFrames;
    if (startFrame) {
        s = *startFrame;
    } else if (state.timeJump) {
        // A window that follows one ending exactly on its boundary starts at its own first
        // frame; jumping ahead here would drop the audio at the start of the window.
        s = std::max(0, leadingFrames + *state.timeJump);
    }
    if (s >= E) return earlyResult();

    TdtModelInference::StepBuffers buffers(config.encoderHiddenSize());
    const bool wantTopK = language.has_value();
    // The listed-token replacement applies only to Latin-script languages other than English, and
    // it needs a vocabulary to check candidate pieces.
    const bool replaceListed = language && scriptOf(*language) == Script::latin &&
                               toRawValue(*language) != "en" && vocabulary != nullptr;

    // Maps a joint duration bin to a frame count through tdt.durationBins; any bin outside that
    // table throws processingFailed.
    auto durationOf = [&](int bin) {
        if (bin < 0 || static_cast<std::size_t>(bin) >= tdt.durationBins.size())
            throw ASRError::processingFailed("Duration bin index out of range: " +
                                             std::to_string(bin));
        return tdt.durationBins[static_cast<std::size_t>(bin)];
    };
    // Runs one decoder step for the token, which also advances the LSTM arrays in state, and
    // returns the step's "decoder" projection.
    auto projectionFor = [&](int token) {
        auto result = modelInference.decoderStep(token, state, decoderModel, buffers);
        return TdtModelInference::requiredMultiArray(*result, "decoder", "Invalid decoder output");
    };
    // Runs the joint at frame t and applies the confidence clamp and the language filters.
    auto decide = [&](int t, int& token, float& confidence, int& bin) {
        JointDecisionOutput jd =
            modelInference.jointDecision(view, t, jointModel, buffers, wantTopK);
        token = jd.token;
        confidence = clampedConfidence(jd.probability);
        bin = jd.durationBin;
        TokenLanguageFilter::filter(token, confidence, jd.topKIds, jd.topKLogits, language,
                                    vocabulary, blank);
        if (replaceListed && jd.topKIds && jd.topKLogits) {
            TokenLanguageFilter::replaceListedToken(token, confidence, *jd.topKIds, *jd.topKLogits,
                                                    *vocabulary, blank);
        }
    };

    // Saved so the predictor output the caller passed in can be put back at the end, since the
    // steps below overwrite state.predictorOutput as tokens are emitted.
    const std::optional<MultiArray> entryPredictorOutput = state.predictorOutput;
    TdtHypothesis hyp;
    // decState is assigned here, before any decoding step, and nothing below assigns it again.
    hyp.decState = state;
    int t = s;
    // c is the context token: the last emitted token, carried in from earlier calls; when it is
    // empty, the blank is used instead.
    std::optional<int> c = state.lastToken;
    // lastEmitFrame and symbolsAtFrame count the tokens emitted on one frame so that
    // maxSymbolsPerStep can be enforced.
    int lastEmitFrame = -1;
    int symbolsAtFrame = 0;
    int decisions = 0;
    auto record = [&](int token, int globalFrame, float confidence, int duration) {
        // Tokens before the global frame recordFromFrame are left out of the output, although the
        // decoder still advances on them afterwards.
        if (recordFromFrame && *recordFromFrame > globalFrame) return;
        hyp.ySequence.push_back(token);
        hyp.timestamps.push_back(globalFrame);
        hyp.tokenConfidences.push_back(confidence);
        hyp.tokenDurations.push_back(duration);
        hyp.score += confidence;
    };

    // For a fresh stream, zero the LSTM state and prime the predictor with the blank token.
    if (!state.lastToken && !state.predictorOutput) {
        zeroElements(state.hiddenState);
        zeroElements(state.cellState);
        state.predictorOutput = projectionFor(blank);
    }

    while (t < E) {
        checkCancellation(stop);
        // The cached projection is reused when present; otherwise it is recomputed from the
        // context token.
        const MultiArray projection =
            state.predictorOutput ? *state.predictorOutput : projectionFor(c.value_or(blank));
        modelInference.prepareDecoderStep(projection, buffers.decoderStep);

        int k = 0;
        float q = 0.0f;
        int bin = 0;
        decide(t, k, q, bin);
        int d = durationOf(bin);
        // A zero duration would leave t where it is, so on a blank, or on a frame that has already
        // emitted, it becomes one frame.
        if (k == blank && d == 0) {
            d = 1;
        } else if (k != blank && d == 0 && t == lastEmitFrame && symbolsAtFrame > 0) {
            d = 1;
        }
        int next = t + d;

        // Runs of blanks need only the joint: the decoder step keeps the same projection.
        while (k == blank && next < E) {
            checkCancellation(stop);
            t = next;
            decide(t, k, q, bin);
            d = durationOf(bin);
            if (k == blank && d == 0) d = 1;
            next = t + d;
        }
        // A token whose duration reaches past E is not emitted here; t overshoots E, and the
        // overshoot becomes the next call's timeJump. For example E = 100, t = 98 and d = 4 give
        // next = 102 and a timeJump of 2.
        if (k == blank || next >= E) {
            t = next;
            continue;
        }

        // Once emissions pass maxTokensPerChunk, the chunk stops without recording this token.
        if (++decisions > tdt.maxTokensPerChunk) {
            t = next;
            break;
        }
        record(k, frameOffset + t, q, d);
        c = k;
        // The emitted token's projection is cached so the next iteration reuses it instead of
        // running the decoder again.
        state.predictorOutput = projectionFor(k);

        // Enough symbols on this frame: make sure the walk leaves it. A token whose duration
        // already moves on keeps that move; adding a frame on top would skip a frame's audio.
        const auto forceAdvance = [&] {
            next = std::min(std::max(next, t + 1), L);
            lastEmitFrame = -1;
            symbolsAtFrame = 0;
        };
        // Repeat emissions on the same frame count up, a new frame restarts the count at 1, and a
        // limit of 1 or less forces the walk on after every emission.
        if (t == lastEmitFrame) {
            if (++symbolsAtFrame >= tdt.maxSymbolsPerStep) forceAdvance();
        } else if (tdt.maxSymbolsPerStep <= 1) {
            forceAdvance();
        } else {
            symbolsAtFrame = 1;
            lastEmitFrame = t;
        }
        t = next;
    }

    // Final chunk only: a tail of at most maxSymbolsPerStep joint calls, stopping after
    // consecutiveBlankLimit blanks in a row. These calls read the joint output directly, so the
    // language filters and the zero-duration rules of the main loop do not apply here.
    if (isFinalChunk && tdt.maxSymbolsPerStep >= 1) {
        int tf = t;
        int remaining = tdt.maxSymbolsPerStep;
        int blanks = 0;
        std::optional<MultiArray> p = state.predictorOutput;
        for (int i = 0; remaining > 0 && blanks < tdt.consecutiveBlankLimit; ++i, --remaining) {
            checkCancellation(stop);
            const MultiArray projection = p ? *p : projectionFor(c.value_or(blank));
            // Frames cycle through the current position, the last frame and the second-to-last
            // frame, each capped to the view's count; for example i = 0, 1, 2, 3 use tf, L, E - 2
            // and then tf again.
            const int candidates[3] = {std::min(C - 1, tf), std::min(C - 1, L),
                                       std::min(C - 1, std::max(0, E - 2))};
            const int frame = candidates[i % 3];
            modelInference.prepareDecoderStep(projection, buffers.decoderStep);
            const JointDecisionOutput jd =
                modelInference.jointDecision(view, frame, jointModel, buffers, wantTopK);
            const float q = clampedConfidence(jd.probability);
            const int d = durationOf(jd.durationBin);
            if (jd.token == blank) {
                ++blanks;
            } else {
                // Tail tokens are stamped at the current position, capped to L.
                record(jd.token, frameOffset + std::min(tf, L), q, d);
                c = jd.token;
                p = projectionFor(jd.token);
                state.predictorOutput = p;
                blanks = 0;
            }
            // Each tail step moves at least one frame and never goes past E.
            tf = std::min(tf + std::max(d, 1), E);
        }
    }

    // The predictor output goes back to its value on entry, so the result carried forward is
    // lastToken together with the LSTM arrays that the decoder steps wrote.
    state.predictorOutput = entryPredictorOutput;
    state.lastToken = c;
    if (c && isPredictorResetToken(*c)) state.predictorOutput.reset();
    if (isFinalChunk) {
        state.timeJump.reset();
    } else {
        // Zero or more when the walk ran off the end of the chunk, and negative when the token
        // limit stopped it early.
        state.timeJump = t - E;
    }
    hyp.lastToken = c;
    return hyp;
}

}  // namespace sonaveil
