/*
 * Turns text into speech audio. The text is split into chunks, and each chunk's tokens are
 * embedded and prefilled into a key/value cache behind the voice. A frame loop then runs the flow
 * LM step, samples a latent and decodes it through Mimi into samples. streamFrames wraps that loop
 * in a FrameStream whose worker thread sends frames over a channel, while collectFrames drains the
 * stream into one buffer, optionally filters it and wraps it as WAV. The Mimi state and random
 * generator carry over from chunk to chunk, but each chunk gets a fresh cache. The public entry
 * points find the model store through a per-thread binding that ModelStoreBinding sets, so they
 * must run while a binding is alive on the calling thread.
 */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/NumberText.hpp"
#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/AudioWAV.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/SystemRandom.hpp"
#include "sonaveil/tts/frontend/AudioPostProcessor.hpp"
#include "tts/pocket_tts/PocketTtsGeneration.hpp"

namespace sonaveil::PocketTtsSynthesizer {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Each thread has its own binding. The stream's worker thread never reads this pointer because
// streamFrames has already taken its snapshot of the store on the caller's thread.
thread_local PocketTtsModelStore* boundModelStore = nullptr;

// The preview is counted in Unicode scalars rather than bytes, so a cut never splits a UTF-8
// sequence.
constexpr std::size_t kPocketPreviewScalars = 80;

std::string pocketSeconds(double value) { return detail::fixed(value) + "s"; }

// The caller must keep count within both the shape's element count and the length of values.
MultiArray pocketFloatArray(const platform::ml::Shape& shape, const float* values,
                            std::int64_t count) {
    MultiArray array(shape, MultiArrayDataType::float32);
    float* data = array.dataAs<float>();
    for (std::int64_t i = 0; i < count; ++i) data[i] = values[i];
    return array;
}

// Only a short buffer is rejected. A longer one passes, and callers copy just its first latentDim
// values.
void needPocketLatentValues(std::size_t size, const char* what) {
    if (size < static_cast<std::size_t>(PocketTtsConstants::latentDim)) {
        throw PocketTTSError::processingFailed(std::string(what) + " has " + std::to_string(size) +
                                               " values, expected 32");
    }
}

// Logging, the temperature check, the snapshot and the chunking all run on the caller's thread, so
// their errors throw from here. Errors inside the lambda reach the reader through the channel
// instead. The lambda owns the engine, carried state, voice and chunks for the life of the stream.
FrameStream streamFrames(std::string_view text, std::shared_ptr<const PocketTtsVoiceData> voice,
                         PocketTtsModelStore& store, std::optional<std::uint64_t> seed,
                         float temperature, std::int64_t maxTokensPerChunk,
                         PocketTtsLanguage language) {
    generation::logger().info("PocketTTS streaming synthesis with custom voice: '" +
                              generation::logPreview(text) + "'");
    generation::checkTemperature(temperature);
    // The snapshot is read once, so this stream keeps the same models and constants even if the
    // store changes later.
    PocketTtsModelStore::Snapshot parts = generation::readStore(store);
    // A text with nothing to say is no chunk at all: speaking it would be up to two seconds of
    // whatever the model makes of silence.
    std::vector<TextChunk> chunks;
    if (!unicode::trimmedWhitespace(text).empty()) {
        chunks = chunkText(text, parts.constants->tokenizer, maxTokensPerChunk, language);
    }
    // The Mimi state and RNG persist across chunks, which keeps the audio continuous and lets one
    // seed reproduce the whole stream. When no seed is given, a system random seed is drawn.
    generation::Carried carried{
        loadInitialMimiState(parts.languageRoot, parts.mimiKeys.stateShapes),
        SeededRNG(seed ? *seed : systemRandomSeed())};
    MultiArray bosEmb = makeBosEmbedding(parts.constants->bosEmbedding);
    generation::Engine engine{std::move(parts), std::move(bosEmb), temperature};
    return FrameStream([engine = std::move(engine), carried = std::move(carried),
                        voice = std::move(voice), chunks = std::move(chunks),
                        language](Channel<AudioFrame>& frames, std::stop_token stop) mutable {
        const auto count = static_cast<std::int64_t>(chunks.size());
        const PocketTtsConstantsBundle& constants = *engine.parts.constants;
        // This is computed once because every chunk's prefill starts from the same voice.
        const std::int64_t voiceAt = generation::voicePosition(*voice);
        for (std::int64_t k = 0; k < count; ++k) {
            const TextChunk& chunk = chunks[static_cast<std::size_t>(k)];
            const auto [prepared, framesAfterEos] =
                prepareText(chunk.text, chunk.isMidSentence, language);
            generation::logger().info("Stream chunk " + std::to_string(k + 1) + "/" +
                                      std::to_string(count) + ": '" +
                                      generation::logPreview(prepared) + "'");
            const auto rows =
                textEmbeddings(tokenIds(prepared, constants.tokenizer), constants.textEmbedTable);
            const auto rowCount = static_cast<std::int64_t>(rows.size());
            // The check runs before any cond step, so a chunk too long for the cache fails without
            // spending model calls. For example, with 512 positions, a voice at 200 plus 320 text
            // rows needs 520 and throws.
            generation::checkPrefillRoom(voiceAt, rowCount);
            // Each chunk gets a fresh cache holding only the voice and its own text, so earlier
            // chunks' text is not in context.
            KVCacheState cache =
                prefillKVCache(*voice, rows, constants.bosBeforeVoice, *engine.parts.condStep,
                               engine.parts.condKeys.cacheKeys, engine.parts.condKeys.positionKeys);
            // The budget comes from the chunk's length and is cut to the cache positions left
            // after the prefill, at one position per frame step.
            const std::int64_t budget =
                generation::roomyBudget(maxFrames(chunk.text), voiceAt + rowCount);
            // The tail lets frames keep coming past EOS: the prepared text's own count plus a
            // fixed extra.
            generation::runChunk(
                engine, carried, cache, budget,
                framesAfterEos + PocketTtsConstants::extraFramesAfterEos, stop,
                [k](std::int64_t step) {
                    generation::logger().info("Stream chunk " + std::to_string(k + 1) +
                                              " EOS at step " + std::to_string(step));
                },
                [&](std::vector<float> samples, std::int64_t step) {
                    frames.send(AudioFrame{std::move(samples), step, k, count, std::nullopt});
                });
            // runChunk returns quietly on stop, and this check keeps the next chunk from starting.
            if (stop.stop_requested()) return;
        }
    });
}

// The frames are generated on the stream's worker thread and gathered here on the caller's thread.
SynthesisResult collectFrames(std::string_view text,
                              std::shared_ptr<const PocketTtsVoiceData> voice,
                              PocketTtsModelStore& store, std::optional<std::uint64_t> seed,
                              float temperature, bool filter, std::int64_t maxTokensPerChunk,
                              PocketTtsLanguage language, const std::stop_token& stop) {
    generation::logger().info("PocketTTS synthesizing with custom voice: '" +
                              generation::logPreview(text) + "'");
    checkCancellation(stop);
    const auto start = std::chrono::steady_clock::now();
    FrameStream stream =
        streamFrames(text, std::move(voice), store, seed, temperature, maxTokensPerChunk, language);
    // This forwards the caller's stop to the worker, running at once if a stop was already
    // requested. Because it is declared after the stream, it is destroyed first, so it never
    // touches a destroyed stream.
    const std::stop_callback stopGeneration(stop, [&stream] { stream.requestStop(); });
    SynthesisResult result;
    while (auto frame = stream.next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    // A stopped generation ends its stream early but normally: that is not the whole text.
    checkCancellation(stop);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    generation::logger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                              pocketSeconds(elapsed.count()));
    // Filtering comes after the timing, so the elapsed time measures generation alone.
    if (filter) postProcess(result.samples);
    result.audio =
        AudioWAV::data(result.samples, static_cast<double>(PocketTtsConstants::sampleRate));
    generation::logger().info(
        "Audio duration: " +
        pocketSeconds(static_cast<double>(result.samples.size()) / PocketTtsConstants::sampleRate));
    return result;
}

}  // namespace

// --- shared generation ---

namespace generation {

const AppLogger& logger() {
    // A function-local static is built on first use, and its initialization is thread-safe.
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

PocketTtsModelStore& boundStore() {
    // No ModelStoreBinding is alive on this thread.
    if (!boundModelStore) {
        throw PocketTTSError::processingFailed(
            "PocketTtsSynthesizer requires a model store context.");
    }
    return *boundModelStore;
}

PocketTtsModelStore::Snapshot readStore(PocketTtsModelStore& store) {
    store.constants();  // its absence is reported before any model's
    return store.snapshot();
}

void checkTemperature(float temperature) {
    // NaN and infinities fail isfinite. Zero is allowed, and so is negative zero, since it does
    // not compare below 0.
    if (!std::isfinite(temperature) || temperature < 0) {
        throw PocketTTSError::processingFailed(
            "temperature must be a finite number of at least 0, got " +
            detail::fixed(temperature, 6));
    }
}

std::string logPreview(std::string_view text) {
    const std::vector<char32_t> all = unicode::scalars(text);
    // Short text is returned unchanged. Longer text is cut to its first 80 scalars, re-encoded,
    // with no ellipsis added.
    if (all.size() <= kPocketPreviewScalars) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < kPocketPreviewScalars; ++i) unicode::appendUtf8(out, all[i]);
    return out;
}

// This gives the cache position where text rows start after the voice.
std::int64_t voicePosition(const PocketTtsVoiceData& voice) {
    // A stored snapshot already carries per-layer offsets, so the furthest one is used.
    if (voice.cacheSnapshot) {
        std::int64_t furthest = 0;
        for (const auto& layer : voice.cacheSnapshot->layers)
            furthest = std::max(furthest, layer.offset);
        return furthest;
    }
    // The +1 counts the bos_before_voice row that prefillVoice runs ahead of the prompt. For
    // example, 100 prompt rows give 101, and no prompt gives 0.
    return voice.promptLength > 0 ? voice.promptLength + 1 : 0;
}

void checkPrefillRoom(std::int64_t voiceAt, std::int64_t rows) {
    if (voiceAt + rows > PocketTtsConstants::kvCacheLength) {
        throw PocketTTSError::processingFailed(
            "PocketTTS prefill needs " + std::to_string(voiceAt + rows) +
            " cache positions (voice " + std::to_string(voiceAt) + ", text " +
            std::to_string(rows) + "), more than the key/value cache's " +
            std::to_string(PocketTtsConstants::kvCacheLength));
    }
}

// Here position is the voice plus the text rows. With 512 positions, position 400 and budget 150,
// 112 positions are left, so a warning is logged and 112 is returned.
std::int64_t roomyBudget(std::int64_t budget, std::int64_t position) {
    const std::int64_t left = PocketTtsConstants::kvCacheLength - position;
    if (budget <= left) return budget;
    logger().warning("PocketTTS frame budget " + std::to_string(budget) + " cut to " +
                     std::to_string(left) + ": only " + std::to_string(left) +
                     " key/value cache positions are left after the prefill");
    return left;
}

// Generates the frames for one chunk. Each step feeds the previous latent back as the sequence,
// runs the flow LM over the cache, samples a latent and decodes it through Mimi.
void runChunk(const Engine& engine, Carried& carried, KVCacheState& cache, std::int64_t budget,
              std::int64_t tail, const std::stop_token& stop,
              const std::function<void(std::int64_t step)>& eos,
              const std::function<void(std::vector<float> samples, std::int64_t step)>& emit) {
    const PocketTtsModelStore::Snapshot& parts = engine.parts;
    // The first step has no latent yet, so it gets the start sequence.
    MultiArray sequence = makeStartSequence();
    std::optional<std::int64_t> eosStep;
    for (std::int64_t step = 0; step < budget; ++step) {
        // A stop ends the chunk with no error; the caller checks the token afterwards.
        if (stop.stop_requested()) return;
        const FlowLMStepResult result =
            runFlowLMStep(sequence, engine.bosEmb, cache, *parts.flowlmStep, parts.flowlmKeys);
        // EOS is recorded only once, at the first logit strictly above the threshold.
        if (!eosStep && result.eosLogit > PocketTtsConstants::eosThreshold) {
            eosStep = step;
            eos(step);
        }
        // The return comes before sampling, so exactly `tail` frames are emitted from the EOS step
        // on. With EOS at 40 and a tail of 3, frames 40, 41 and 42 are sent and step 43 returns. A
        // tail of 0 emits nothing at EOS.
        if (eosStep && step >= *eosStep + tail) return;
        std::vector<float> latent =
            sampleLatent(result.transformerOut, PocketTtsConstants::flowSteps, *parts.flowDecoder,
                         carried.rng, engine.temperature);
        // This advances carried.mimi in place, so later steps and chunks continue from this
        // frame's decoder state.
        std::vector<float> samples =
            runMimiDecoder(latent, carried.mimi, *parts.mimiDecoder, parts.mimiKeys.audioOutput,
                           parts.mimiKeys.stateMapping);
        emit(std::move(samples), step);
        sequence = makeSequence(latent);
    }
}

}  // namespace generation

// --- frame stream and context ---

FrameStream::FrameStream(Body body) : channel_(std::make_shared<Channel<AudioFrame>>()) {
    // The worker holds its own share of the channel. Exactly one of fail or finish closes it, and
    // any exception from the body reaches the reader through fail.
    thread_ = std::jthread([channel = channel_, body = std::move(body)](std::stop_token stop) {
        std::exception_ptr error;
        try {
            body(*channel, std::move(stop));
        } catch (...) {
            error = std::current_exception();
        }
        // Ended only once the catch is left: this thread then holds no reference to the error
        // when the reader gets it, so the reader's side frees it, after its last look, instead
        // of this thread's catch freeing it under the reader with nothing but the runtime's
        // reference count between them.
        if (error)
            channel->fail(std::move(error));
        else
            channel->finish();
    });
}

// Destruction requests a stop and waits for the worker, so the body must watch its stop token to
// end promptly.
FrameStream::~FrameStream() { cancel(); }

void FrameStream::requestStop() noexcept { thread_.request_stop(); }

void FrameStream::cancel() {
    thread_.request_stop();
    // The join is skipped on the worker itself, because a thread joining itself makes
    // std::thread::join throw.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Returns the store bound on this thread, or null when there is none.
PocketTtsModelStore* modelStoreContext() noexcept { return boundModelStore; }

// Bindings nest: each one saves the previous pointer and its destructor restores it, so bindings
// on a thread must end in reverse order.
ModelStoreBinding::ModelStoreBinding(PocketTtsModelStore& store) noexcept
    : previous_(boundModelStore) {
    boundModelStore = &store;
}

ModelStoreBinding::~ModelStoreBinding() { boundModelStore = previous_; }

// --- operations ---

FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                std::optional<std::uint64_t> seed, float temperature,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
    PocketTtsModelStore& store = generation::boundStore();
    // The voice is copied into a shared object, so the stream does not depend on the caller's
    // voiceData outliving it.
    return streamFrames(text, std::make_shared<const PocketTtsVoiceData>(voiceData), store, seed,
                        temperature, maxTokensPerChunk, language);
}

FrameStream synthesizeStreaming(std::string_view text, std::string_view voice,
                                std::optional<std::uint64_t> seed, float temperature,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
    PocketTtsModelStore& store = generation::boundStore();
    // This check comes before the voice lookup, so a bad temperature fails without touching the
    // store. streamFrames checks it again.
    generation::checkTemperature(temperature);
    return streamFrames(text, store.voiceData(voice), store, seed, temperature, maxTokensPerChunk,
                        language);
}

SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                           std::optional<std::uint64_t> seed, float temperature, bool filter,
                           std::int64_t maxTokensPerChunk, PocketTtsLanguage language,
                           std::stop_token stop) {
    PocketTtsModelStore& store = generation::boundStore();
    return collectFrames(text, std::make_shared<const PocketTtsVoiceData>(voiceData), store, seed,
                         temperature, filter, maxTokensPerChunk, language, stop);
}

SynthesisResult synthesize(std::string_view text, std::string_view voice,
                           std::optional<std::uint64_t> seed, float temperature, bool filter,
                           std::int64_t maxTokensPerChunk, PocketTtsLanguage language,
                           std::stop_token stop) {
    PocketTtsModelStore& store = generation::boundStore();
    generation::checkTemperature(temperature);
    return collectFrames(text, store.voiceData(voice), store, seed, temperature, filter,
                         maxTokensPerChunk, language, stop);
}

void postProcess(std::vector<float>& samples) {
    const auto rate = static_cast<float>(PocketTtsConstants::sampleRate);
    AudioPostProcessor::highPass(samples, rate, 80.0f);
    // The shelf filter is skipped for buffers shorter than three samples.
    if (samples.size() >= 3) AudioPostProcessor::highShelf(samples, rate, 6000.0f, -3.0f);
}

// Builds the [1, 1, latentDim] NaN-filled input that runChunk uses for the first step, before any
// latent exists.
MultiArray makeStartSequence() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values(static_cast<std::size_t>(PocketTtsConstants::latentDim), nan);
    return pocketFloatArray({1, 1, PocketTtsConstants::latentDim}, values.data(),
                            PocketTtsConstants::latentDim);
}

MultiArray makeSequence(const std::vector<float>& latent) {
    // Only the first latentDim values are copied, and longer vectors are accepted.
    needPocketLatentValues(latent.size(), "latent");
    return pocketFloatArray({1, 1, PocketTtsConstants::latentDim}, latent.data(),
                            PocketTtsConstants::latentDim);
}

// Unlike the sequence, this array is one-dimensional: [latentDim].
MultiArray makeBosEmbedding(const std::vector<float>& bosEmbedding) {
    needPocketLatentValues(bosEmbedding.size(), "bos embedding");
    return pocketFloatArray({PocketTtsConstants::latentDim}, bosEmbedding.data(),
                            PocketTtsConstants::latentDim);
}

}  // namespace sonaveil::PocketTtsSynthesizer
