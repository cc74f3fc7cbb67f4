/*
 * Turns tokenized text into audio samples. generateFrames encodes the text once and fills a
 * key-value cache with the speaker's context. It then loops one frame at a time: the mean
 * embedding of the last frame's codes goes through one decoder step, and the local sampler draws
 * the next frame's codes. The loop stops at an end-of-speech code after the minimum frame count,
 * at the step limit or when the cache is full. When the guidance scale is not 1, every decoder
 * call also runs on a separate unconditional cache, so the sampler gets both hidden states.
 * synthesize passes the codes to the nanocodec; for text split into chunks, each chunk is decoded
 * on its own thread while the next is generated, and the chunks are joined with their pauses.
 */
#include "sonaveil/tts/magpie/MagpieSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include "foundation/NumberText.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/tts/magpie/MagpieChunker.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"
#include "sonaveil/tts/magpie/MagpieLocalSampler.hpp"
#include "sonaveil/tts/magpie/MagpieNanocodec.hpp"

namespace sonaveil {

using platform::ml::FeatureValue;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using SynthClock = std::chrono::steady_clock;

// The text encoder always takes the tokenizer's fixed row.
constexpr std::int64_t kSynthTextLength = 256;

double magpieSecondsSince(SynthClock::time_point start) {
    return std::chrono::duration<double>(SynthClock::now() - start).count();
}

std::int64_t magpieNanosecondsSince(SynthClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SynthClock::now() - start).count();
}

std::string synthFormat(const char* format, double value) {
    return detail::formatNumber(format, value);
}

// Copies at most length ids and mask values, so a longer tokenized row is truncated. The mask is
// returned with the encoder output because prefill and every decoder step take both.
std::pair<MultiArray, MultiArray> runMagpieTextEncoder(const MagpieTokenizedText& tokens,
                                                 std::int64_t length, const Model& model) {
    MultiArray ids({1, length}, MultiArrayDataType::int32);
    MultiArray mask({1, length}, MultiArrayDataType::float32);
    auto* idData = ids.dataAs<std::int32_t>();
    auto* maskData = mask.dataAs<float>();
    const auto n = static_cast<std::size_t>(length);
    for (std::size_t i = 0; i < n && i < tokens.paddedIds.size(); ++i) idData[i] = tokens.paddedIds[i];
    for (std::size_t i = 0; i < n && i < tokens.mask.size(); ++i) maskData[i] = tokens.mask[i];
    const auto outputs = model.prediction(
        platform::ml::DictionaryFeatureProvider({{"text_tokens", ids}, {"text_mask", mask}}));
    const auto encoded = outputs->featureValue("encoder_output");
    const std::optional<MultiArray> array =
        encoded ? encoded->multiArrayValue() : std::optional<MultiArray>{};
    if (!array) throw MagpieError::inferenceFailed("text_encoder", "missing encoder_output key");
    return {*array, mask};
}

// Only the sample rate is set; samples, counts and timings keep their defaults, which is what an
// empty text returns.
MagpieSynthesisResult emptyMagpieResult() {
    MagpieSynthesisResult result;
    result.sampleRate = MagpieConstants::sampleRate;
    return result;
}

}  // namespace

MagpieSynthesizer::MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store,
                                     std::shared_ptr<MagpieTokenizer> tokenizer)
    : store_(std::move(store)), tokenizer_(std::move(tokenizer)) {}

// Writes into the first dModel floats of buffer the mean of one embedding row per codebook, where
// code c selects row c of that codebook's table. Example: dModel 4 and codes {3, 5}. Floats 12 to
// 15 of table 0 are added to floats 20 to 23 of table 1, and the sum is halved. Empty codes leave
// a zero vector. More codes than tables makes at() throw out_of_range.
void MagpieSynthesizer::fillAudioEmbedding(std::span<float> buffer,
                                           std::span<const std::int32_t> codes,
                                           std::int64_t dModel,
                                           const std::vector<std::vector<float>>& audioEmbeddings) {
    const auto width = static_cast<std::size_t>(dModel);
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(width), 0.0f);
    if (codes.empty()) return;
    for (std::size_t c = 0; c < codes.size(); ++c) {
        const std::vector<float>& table = audioEmbeddings.at(c);
        const std::size_t offset = static_cast<std::size_t>(codes[c]) * width;
        // The sign test catches negative codes, whose converted offset would otherwise wrap to a
        // huge value.
        if (codes[c] < 0 || offset + width > table.size()) {
            throw MagpieError::inferenceFailed(
                "synthesize", "code " + std::to_string(codes[c]) + " has no embedding row in codebook " +
                                  std::to_string(c));
        }
        for (std::size_t j = 0; j < width; ++j) buffer[j] += table[offset + j];
    }
    const float inverse = 1.0f / static_cast<float>(codes.size());
    for (std::size_t j = 0; j < width; ++j) buffer[j] *= inverse;
}

// Any exception while allocating or zeroing yields nullopt. generateFrames then skips the
// unconditional pass, and guidance is silently off for that run.
std::optional<MultiArray> MagpieSynthesizer::makeHiddenBacking(std::int64_t dModel) {
    try {
        MultiArray backing({1, 1, dModel}, MultiArrayDataType::float16);
        magpieFillZero(backing);
        return backing;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs one decoder step and returns the new hidden state as dModel floats, leaving a copy in
// hiddenBacking. The fast path has the model write the cache and hidden state straight into
// preallocated buffers, then swaps the cache's buffers. If the model rejects that, the fallback
// takes fresh outputs and copies them into the cache and hiddenBacking. The model names its
// hidden-state output "input".
std::vector<float> MagpieSynthesizer::decoderStep(const MultiArray& audioEmbed,
                                                  const MultiArray& encoderOutput,
                                                  const MultiArray& encoderMask,
                                                  MagpieKvCache& cache,
                                                  const MultiArray& hiddenBacking,
                                                  std::int64_t dModel, const Model& model) const {
    std::map<std::string, FeatureValue> inputs{{"audio_embed", audioEmbed},
                                               {"encoder_output", encoderOutput},
                                               {"encoder_mask", encoderMask}};
    cache.addInputs(inputs);
    const platform::ml::DictionaryFeatureProvider provider(std::move(inputs));
    if (cache.useOutputBackings) {
        platform::ml::PredictionOptions options;
        cache.addOutputBackings(options.outputBackings);
        options.outputBackings.emplace("input", hiddenBacking);
        // A rejected backing call clears useOutputBackings on this cache, so every later step with
        // it goes straight to the fallback.
        try {
            model.prediction(provider, options);
            cache.swapBuffers();
            return hiddenBacking.floatValues(dModel);
        } catch (const std::exception& e) {
            logger_.debug(std::string("decoder_step outputBackings rejected (") + e.what() +
                          "); switching to fresh-alloc fallback for the rest of the run");
            cache.useOutputBackings = false;
        }
    }
    const auto outputs = model.prediction(provider);
    cache.update(*outputs);
    const auto value = outputs->featureValue("input");
    const std::optional<MultiArray> hidden = value ? value->multiArrayValue() : std::nullopt;
    if (!hidden) throw MagpieError::inferenceFailed("decoder_step", "missing hidden output key input");
    // hiddenBacking is float16 with dModel elements, so a result of another type or size cannot be
    // copied into it.
    if (hidden->dataType() != MultiArrayDataType::float16 ||
        hidden->count() != hiddenBacking.count()) {
        throw MagpieError::inferenceFailed(
            "decoder_step", "decoder hidden mismatch (dtype=" +
                                std::to_string(static_cast<std::int64_t>(hidden->dataType())) +
                                " count=" + std::to_string(hidden->count()) +
                                " expected=" + std::to_string(hiddenBacking.count()) + ")");
    }
    // Through both layouts: the model's output need not be dense.
    if (hidden->shape() == hiddenBacking.shape()) {
        MultiArray::copy(*hidden, hiddenBacking);
    } else {
        // When the shapes differ, values are copied one by one by linear index, which only needs
        // the element counts to match.
        for (std::int64_t i = 0; i < hidden->count(); ++i) hiddenBacking.setValue(i, (*hidden)[i]);
    }
    return hiddenBacking.floatValues(dModel);
}

MagpieSynthesizer::ChunkFrames MagpieSynthesizer::generateFrames(
    const MagpieTokenizedText& tokens, MagpieSpeaker speaker,
    const MagpieSynthesisOptions& options) const {
    const auto bundle = store_->constants();
    const auto ltWeights = store_->localTransformer();
    const auto textEncoder = store_->textEncoder();
    const auto stepModel = store_->decoderStep();
    const MagpieModelConfig& config = bundle->config;
    // With no codebooks there would be no code to sample and nothing for the nanocodec to decode.
    if (config.numCodebooks < 1) {
        throw MagpieError::invalidConstants("the model configuration names no codebooks");
    }
    const std::int64_t speakerIndex = toRawValue(speaker);
    if (speakerIndex >= static_cast<std::int64_t>(bundle->speakerEmbeddings.size())) {
        throw MagpieError::invalidSpeakerIndex(speakerIndex);
    }
    const std::int64_t dModel = config.dModel;
    ChunkFrames result;

    auto start = SynthClock::now();
    const auto [encoderOutput, textMask] = runMagpieTextEncoder(tokens, kSynthTextLength, *textEncoder);
    result.textEncoderSeconds = magpieSecondsSince(start);
    logger_.info("text_encoder done in " + synthFormat("%.0f", result.textEncoderSeconds * 1000) +
                 "ms");

    // NaN counts as guidance on, like any scale but exactly 1.
    const bool guided = !(options.cfgScale == 1.0f);
    // The unconditional inputs take the shape of the real encoder output, so both passes feed the
    // same step model.
    std::optional<MultiArray> uncondOutput, uncondMask;
    if (guided) {
        auto [output, mask] =
            MagpiePrefill::makeUnconditionalEncoderInputs(encoderOutput.shape(), kSynthTextLength);
        uncondOutput = std::move(output);
        uncondMask = std::move(mask);
    }
    // Each pass needs its own cache, because each writes its own keys, values and position on
    // every step.
    MagpieKvCache cache(config.numDecoderLayers, config.maxCacheLength, config.numHeads,
                        config.headDim);
    std::optional<MagpieKvCache> uncondCache;
    if (guided) {
        uncondCache.emplace(config.numDecoderLayers, config.maxCacheLength, config.numHeads,
                            config.headDim);
    }
    const MagpiePrefill prefill(stepModel);

    start = SynthClock::now();
    const std::vector<float>& context = bundle->speakerEmbeddings[static_cast<std::size_t>(speakerIndex)];
    // The unconditional pass is prefilled with a zero speaker context of the same size; the clamp
    // keeps a negative product from reaching the vector size.
    const std::vector<float> zeros(
        static_cast<std::size_t>(std::max<std::int64_t>(config.speakerContextLength * dModel, 0)),
        0.0f);
    // The batched prefill is used only when the store has the optional decoder_prefill model;
    // otherwise the step model is run over the context frame by frame.
    const bool fast = store_->hasDecoderPrefill();
    if (fast) {
        const auto prefillModel = store_->decoderPrefill();
        MagpiePrefill::prefillWithModel(*prefillModel, context, config.speakerContextLength, dModel,
                                        encoderOutput, textMask, cache);
        if (uncondOutput && uncondCache) {
            MagpiePrefill::prefillWithModel(*prefillModel, zeros, config.speakerContextLength,
                                            dModel, *uncondOutput, *uncondMask, *uncondCache);
        }
    } else {
        prefill.prefillStepwise(context, config.speakerContextLength, dModel, encoderOutput,
                                textMask, cache);
        if (uncondOutput && uncondCache) {
            prefill.prefillStepwise(zeros, config.speakerContextLength, dModel, *uncondOutput,
                                    *uncondMask, *uncondCache);
        }
    }
    result.prefillSeconds = magpieSecondsSince(start);
    logger_.info("Prefill done in " + synthFormat("%.2f", result.prefillSeconds) + "s (" +
                 (fast ? "fast batched" : "slow loop") + ")");

    const MagpieLocalSampler sampler(MagpieLocalTransformer(*ltWeights), bundle->audioEmbeddings);
    MagpieSamplerRng rng(options.seed);
    // The first decoder input is the audio start id in every codebook.
    std::vector<std::int32_t> current(static_cast<std::size_t>(config.numCodebooks),
                                      config.audioBosId);
    MultiArray audioEmbed({1, 1, dModel}, MultiArrayDataType::float32);
    // The hidden buffers are allocated once and reused on every step.
    MultiArray hiddenBacking({1, 1, dModel}, MultiArrayDataType::float16);
    magpieFillZero(hiddenBacking);
    std::optional<MultiArray> uncondBacking;
    if (guided) uncondBacking = makeHiddenBacking(dModel);
    // Guidance runs only if all three unconditional pieces exist; a failed backing allocation
    // turns it off.
    const bool uncondPass = uncondOutput && uncondCache && uncondBacking;
    // The span aliases audioEmbed's storage, so fillAudioEmbedding writes straight into the model
    // input.
    const std::span<float> embedBuffer(audioEmbed.dataAs<float>(), static_cast<std::size_t>(dModel));

    std::vector<std::vector<std::int32_t>> frames;
    std::int64_t decoderNs = 0, samplerNs = 0;
    const auto loopStart = SynthClock::now();
    // A maxSteps of 0 or less runs no step and ends in the "no audio frames" error below.
    for (std::int64_t step = 0; step < options.maxSteps; ++step) {
        // The decoder cannot write past its cache: the chunk ends there.
        if (cache.position() >= config.maxCacheLength) {
            logger_.warning("Decoder cache full at position " + std::to_string(cache.position()) +
                            " after " + std::to_string(frames.size()) +
                            " frames; the chunk ends without the end-of-speech code");
            break;
        }
        fillAudioEmbedding(embedBuffer, current, dModel, bundle->audioEmbeddings);
        auto t = SynthClock::now();
        const std::vector<float> hidden =
            decoderStep(audioEmbed, encoderOutput, textMask, cache, hiddenBacking, dModel, *stepModel);
        std::vector<float> uncondHidden;
        if (uncondPass) {
            // Both passes take the same audio embedding: the unconditional one sees the same
            // previous codes and differs only in encoder inputs and cache.
            uncondHidden = decoderStep(audioEmbed, *uncondOutput, *uncondMask, *uncondCache,
                                       *uncondBacking, dModel, *stepModel);
        }
        decoderNs += magpieNanosecondsSince(t);
        t = SynthClock::now();
        // The last flag tells the sampler whether the minimum frame count has yet to be reached.
        std::vector<std::int32_t> codes = sampler.sampleCodes(
            hidden,
            uncondPass ? std::optional<std::span<const float>>(uncondHidden) : std::nullopt,
            step < options.minFrames, options, rng);
        samplerNs += magpieNanosecondsSince(t);
        const bool eos =
            std::find(codes.begin(), codes.end(), config.audioEosId) != codes.end();
        // An end-of-speech code before minFrames does not stop the loop; that frame is kept like
        // any other and fed back as the next input.
        if (eos && step >= options.minFrames) {
            logger_.info("EOS at step " + std::to_string(step));
            result.finishedOnEos = true;
            break;
        }
        frames.push_back(codes);
        current = std::move(codes);
    }
    if (frames.empty()) throw MagpieError::inferenceFailed("synthesize", "no audio frames generated");
    result.arLoopSeconds = magpieSecondsSince(loopStart);
    const auto count = static_cast<double>(frames.size());
    // The guard keeps the per-second and per-step figures from dividing by a zero duration.
    if (result.arLoopSeconds > 0) {
        const double decoderMs = static_cast<double>(decoderNs) / 1e6;
        const double samplerMs = static_cast<double>(samplerNs) / 1e6;
        logger_.info("AR loop: " + std::to_string(frames.size()) + " frames in " +
                     synthFormat("%.2f", result.arLoopSeconds) + "s (" +
                     synthFormat("%.1f", count / result.arLoopSeconds) + " fps) decoder=" +
                     synthFormat("%.0f", decoderMs) + "ms (" +
                     synthFormat("%.1f", decoderMs / count) + "ms/step) sampler=" +
                     synthFormat("%.0f", samplerMs) + "ms (" +
                     synthFormat("%.1f", samplerMs / count) + "ms/step)");
    }
    result.numFrames = static_cast<std::int64_t>(frames.size());
    // Frames are stored step-major and the nanocodec takes one row per codebook, so this
    // transposes them. at() throws if the sampler returned fewer codes than codebooks.
    result.codebookRows.assign(static_cast<std::size_t>(config.numCodebooks), {});
    for (std::size_t c = 0; c < result.codebookRows.size(); ++c) {
        result.codebookRows[c].reserve(frames.size());
        for (const auto& frame : frames) result.codebookRows[c].push_back(frame.at(c));
    }
    result.decoderStepSeconds = static_cast<double>(decoderNs) / 1e9;
    result.samplerSeconds = static_cast<double>(samplerNs) / 1e9;
    return result;
}

// Decodes one chunk's codes on a detached thread. The thread holds its own shared pointers to the
// promise, model and rows, so they stay alive after this call returns. A new codec is built inside
// the thread, and any exception, including one from its constructor, reaches the caller through
// the future.
std::shared_future<MagpieSynthesizer::NanocodecJobResult> MagpieSynthesizer::startNanocodecJob(
    std::shared_ptr<const Model> model, std::int64_t numCodebooks,
    std::shared_ptr<const CodeRows> codebookRows, std::int64_t chunkIndex) {
    auto promise = std::make_shared<std::promise<NanocodecJobResult>>();
    std::shared_future<NanocodecJobResult> future = promise->get_future().share();
    std::thread([promise, model = std::move(model), numCodebooks, rows = std::move(codebookRows),
                 chunkIndex] {
        try {
            const MagpieNanocodec codec(model, numCodebooks, MagpieConstants::samplesPerCodeFrame);
            const auto start = SynthClock::now();
            std::vector<float> samples = codec.decode(*rows);
            promise->set_value({chunkIndex, std::move(samples), magpieSecondsSince(start)});
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    return future;
}

// Concatenates the chunks with silence after every chunk but the last. A pause becomes ms times
// the sample rate over 1000, rounded down. Pauses under one sample, negative ones included, add
// nothing. Example: at a rate of 22050, a 250 ms pause adds 5512 zeros. Missing pause entries
// count as 0.
std::vector<float> MagpieSynthesizer::joinChunks(const std::vector<std::vector<float>>& chunks,
                                                 const std::vector<std::int64_t>& pausesAfterMs) {
    const auto pauseOf = [&](std::size_t i) -> std::int64_t {
        const std::int64_t ms = i < pausesAfterMs.size() ? pausesAfterMs[i] : 0;
        return ms * MagpieConstants::sampleRate >= 1000 ? ms * MagpieConstants::sampleRate / 1000 : 0;
    };
    std::int64_t total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        total += static_cast<std::int64_t>(chunks[i].size());
        if (i + 1 < chunks.size()) total += pauseOf(i);
    }
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(total, 0)));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        out.insert(out.end(), chunks[i].begin(), chunks[i].end());
        if (i + 1 < chunks.size()) out.insert(out.end(), static_cast<std::size_t>(pauseOf(i)), 0.0f);
    }
    return out;
}

void MagpieSynthesizer::peakNormalize(std::vector<float>& samples) {
    float peak = 0.0f;
    for (const float s : samples) peak = std::max(peak, std::fabs(s));
    // An empty or all-zero signal has no peak to scale by and is returned unchanged.
    if (!(peak > 0.0f)) return;
    const float scale = MagpieConstants::peakNormalizeTarget / peak;
    for (float& s : samples) s *= scale;
}

// Runs every stage once on a tiny input. topK 1 makes sampling greedy, and cfgScale 1 skips the
// unconditional pass. Since minFrames 32 exceeds maxSteps 16, end-of-speech cannot stop the loop,
// so all 16 steps run unless the cache fills.
void MagpieSynthesizer::warmUp() const {
    MagpieSynthesisOptions options;
    options.temperature = 1.0f;
    options.topK = 1;
    options.maxSteps = 16;
    options.minFrames = 32;
    options.cfgScale = 1.0f;
    options.seed = 0;
    options.peakNormalize = false;
    options.allowIpaOverride = false;
    MagpieTokenizedText tokens;
    try {
        tokens = tokenizer_->encode(".", MagpieLanguage::english, options);
    } catch (const MagpieError& e) {
        // A manager without English still warms every stage up, on the end id alone.
        if (e.kind() != MagpieError::Kind::tokenizerDataMissing) throw;
        tokens = tokenizer_->tokenize({});
    }
    const ChunkFrames frames = generateFrames(tokens, MagpieSpeaker::john, options);
    const auto bundle = store_->constants();
    const auto codecModel = store_->nanocodecDecoder();
    const std::int64_t numCodebooks = bundle->config.numCodebooks;
    const MagpieNanocodec codec(codecModel, numCodebooks, MagpieConstants::samplesPerCodeFrame);
    if (frames.numFrames < 1) {
        codec.decode(CodeRows(static_cast<std::size_t>(numCodebooks), std::vector<std::int32_t>{0}));
    } else {
        codec.decode(frames.codebookRows);
    }
    logger_.info("Warmup complete (text_encoder + prefill + decoder_step + nanocodec)");
}

// Generates all frames for one token row and then decodes them in a single nanocodec call on the
// calling thread.
MagpieSynthesisResult MagpieSynthesizer::synthesize(const MagpieTokenizedText& tokens,
                                                    MagpieSpeaker speaker,
                                                    const MagpieSynthesisOptions& options) const {
    const ChunkFrames frames = generateFrames(tokens, speaker, options);
    const auto codecModel = store_->nanocodecDecoder();
    const auto bundle = store_->constants();
    const MagpieNanocodec codec(codecModel, bundle->config.numCodebooks,
                                MagpieConstants::samplesPerCodeFrame);
    const auto start = SynthClock::now();
    MagpieSynthesisResult result = emptyMagpieResult();
    result.samples = codec.decode(frames.codebookRows);
    const double nanocodecSeconds = magpieSecondsSince(start);
    logger_.info("nanocodec done in " + synthFormat("%.0f", nanocodecSeconds * 1000) + "ms");
    if (options.peakNormalize) peakNormalize(result.samples);
    result.codeCount = frames.numFrames;
    result.finishedOnEos = frames.finishedOnEos;
    result.timings = {frames.textEncoderSeconds, frames.prefillSeconds,     frames.arLoopSeconds,
                      frames.decoderStepSeconds, frames.samplerSeconds, nanocodecSeconds};
    return result;
}

MagpieSynthesisResult MagpieSynthesizer::synthesize(const MagpiePhonemeTokens& phonemes,
                                                    MagpieSpeaker speaker,
                                                    const MagpieSynthesisOptions& options) const {
    // The phoneme ids are already token ids, so they are wrapped by the tokenizer without text
    // processing.
    return synthesize(tokenizer_->tokenize(phonemes.tokenIds), speaker, options);
}

MagpieSynthesisResult MagpieSynthesizer::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                    MagpieLanguage language,
                                                    const MagpieSynthesisOptions& options) const {
    // The chunker decides whether the text is spoken in one pass or several.
    const std::vector<MagpieTextChunk> chunks = MagpieChunker::chunk(text, language);
    logger_.info("Chunker produced " + std::to_string(chunks.size()) + " chunk(s) from " +
                 std::to_string(MagpieChunker::characterCount(text)) + "-char input (lang=" +
                 std::string(toRawValue(language)) + ")");
    // A blank text says nothing: tokenized whole it would be the end id alone, and the
    // decoder would speak unconditioned audio up to the step limit.
    if (chunks.empty()) return emptyMagpieResult();
    // A single chunk is spoken by encoding the whole text, not the chunk's text.
    if (chunks.size() < 2) return synthesize(tokenizer_->encode(text, language, options), speaker, options);

    const std::shared_ptr<const Model> codecModel = store_->nanocodecDecoder();
    const std::int64_t numCodebooks = store_->constants()->config.numCodebooks;
    std::vector<std::vector<float>> samples(chunks.size());
    MagpieSynthesisResult result = emptyMagpieResult();
    MagpieSynthesisTimings& t = result.timings;
    std::optional<std::shared_future<NanocodecJobResult>> previous;
    // job.get() blocks until that chunk is decoded and rethrows any decoding error. Results are
    // placed by chunk index, so the order of completion does not matter.
    const auto collect = [&](const std::shared_future<NanocodecJobResult>& job) {
        const NanocodecJobResult& done = job.get();
        samples.at(static_cast<std::size_t>(done.chunkIndex)) = done.samples;
        t.nanocodecSeconds += done.seconds;
    };
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const MagpieTextChunk& chunk = chunks[i];
        logger_.info("Synthesizing chunk " + std::to_string(i + 1) + "/" +
                     std::to_string(chunks.size()) + " (" +
                     std::to_string(MagpieChunker::characterCount(chunk.text)) + " chars, est " +
                     std::to_string(chunk.estimatedCodes) + " codes)");
        const MagpieTokenizedText tokens = tokenizer_->encode(chunk.text, language, options);
        ChunkFrames frames = generateFrames(tokens, speaker, options);
        result.codeCount += frames.numFrames;
        t.textEncoderSeconds += frames.textEncoderSeconds;
        t.prefillSeconds += frames.prefillSeconds;
        t.arLoopSeconds += frames.arLoopSeconds;
        t.decoderStepSeconds += frames.decoderStepSeconds;
        t.samplerSeconds += frames.samplerSeconds;
        // Each chunk's rows move into shared storage that the decoding thread keeps alive.
        auto job = startNanocodecJob(
            codecModel, numCodebooks,
            std::make_shared<const CodeRows>(std::move(frames.codebookRows)),
            static_cast<std::int64_t>(i));
        // Chunk i's decode starts before chunk i-1's is awaited, so decoding overlaps the next
        // chunk's generation and at most two jobs run at once.
        if (previous) collect(*previous);
        previous = job;
        // The last chunk has no follower to overlap with, so it is awaited at once. Only the last
        // chunk's end-of-speech state is reported.
        if (i + 1 == chunks.size()) {
            collect(job);
            result.finishedOnEos = frames.finishedOnEos;
        }
    }
    // The last chunk's pause is passed too but dropped by joinChunks, which adds no silence after
    // the final chunk.
    std::vector<std::int64_t> pauses;
    for (const MagpieTextChunk& chunk : chunks) pauses.push_back(chunk.pauseAfterMs);
    result.samples = joinChunks(samples, pauses);
    // Normalizing after the join scales every chunk by the same factor, set by the loudest sample
    // in the whole text.
    if (options.peakNormalize) peakNormalize(result.samples);
    return result;
}

}  // namespace sonaveil
