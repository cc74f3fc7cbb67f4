/*
 * Streams synthesis on one background thread. enqueue puts texts on a channel; the thread trims
 * and chunks each text, generates every chunk, and sends AudioFrames on a second channel read
 * through frames(). Core is shared by the session and its thread, so it outlives a session whose
 * thread was detached. makeSession prefills the voice once, and each chunk starts from a deep copy
 * of that KV cache, while the Mimi state and RNG in Carried continue across chunks and texts. When
 * the thread stops, the frame channel is ended with finish or with the thread's exception.
 */
#include "sonaveil/tts/pocket_tts/PocketTtsSession.hpp"

#include <atomic>

#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/SystemRandom.hpp"
#include "tts/pocket_tts/PocketTtsGeneration.hpp"

namespace sonaveil {

namespace gen = PocketTtsSynthesizer::generation;
using PocketTtsSynthesizer::AudioFrame;

namespace {

const AppLogger& sessionLogger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

}  // namespace

struct PocketTtsSession::Core {
    Core(gen::Engine engine, gen::Carried carried, PocketTtsSynthesizer::KVCacheState voice,
         std::int64_t voiceAt, PocketTtsLanguage language)
        : engine(std::move(engine)),
          carried(std::move(carried)),
          voiceKVSnapshot(std::move(voice)),
          voiceAt(voiceAt),
          language(language) {}

    gen::Engine engine;
    gen::Carried carried;
    PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;  // never changed: chunks start from copies
    // Position right after the voice prefill: text rows are counted from here for the room check
    // and the frame budget.
    std::int64_t voiceAt = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    Channel<std::string> texts;
    Channel<AudioFrame> frames;
    // Set by the thread as it starts; cancel and the destructor compare it to spot a call made
    // from the generation thread itself.
    std::atomic<std::thread::id> generationThread;

    // For each chunk it prepares the text, embeds its tokens and checks for room. It then appends
    // the rows to a fresh copy of the voice cache through cond_step and runs generation with a
    // budget and an after-EOS tail, sending each frame as it is produced.
    void generateChunk(const PocketTtsSynthesizer::TextChunk& chunk, std::int64_t chunkIndex,
                       std::int64_t chunkCount, std::int64_t utterance,
                       const std::stop_token& stop) {
        const PocketTtsConstantsBundle& constants = *engine.parts.constants;
        const auto [prepared, framesAfterEos] =
            PocketTtsSynthesizer::prepareText(chunk.text, chunk.isMidSentence, language);
        sessionLogger().info("Session chunk " + std::to_string(chunkIndex) + ": '" +
                             gen::logPreview(prepared) + "'");
        const auto rows = PocketTtsSynthesizer::textEmbeddings(
            PocketTtsSynthesizer::tokenIds(prepared, constants.tokenizer),
            constants.textEmbedTable);
        const auto rowCount = static_cast<std::int64_t>(rows.size());
        // Throws before any model run when voiceAt plus this chunk's rows would not fit.
        gen::checkPrefillRoom(voiceAt, rowCount);
        PocketTtsSynthesizer::KVCacheState cache = voiceKVSnapshot.deepCopy();
        PocketTtsSynthesizer::appendTextRows(rows, cache, *engine.parts.condStep,
                                             engine.parts.condKeys.cacheKeys,
                                             engine.parts.condKeys.positionKeys);
        // The budget comes from the chunk's text length and from the position after its rows.
        const std::int64_t budget =
            gen::roomyBudget(PocketTtsSynthesizer::maxFrames(chunk.text), voiceAt + rowCount);
        // Frames continue for framesAfterEos plus extraFramesAfterEos past EOS; stop is passed
        // through so a cancel ends the chunk early.
        gen::runChunk(
            engine, carried, cache, budget,
            framesAfterEos + PocketTtsConstants::extraFramesAfterEos, stop,
            [chunkIndex](std::int64_t step) {
                sessionLogger().info("Session chunk " + std::to_string(chunkIndex) +
                                     " EOS at step " + std::to_string(step));
            },
            [&](std::vector<float> samples, std::int64_t step) {
                frames.send(
                    AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utterance});
            });
    }

    // Returns normally when the text channel ends, a stop is requested, or next throws
    // CancellationError; any other exception leaves run and reaches the thread body.
    void run(const std::stop_token& stop) {
        std::int64_t utterance = 0;
        while (true) {
            std::optional<std::string> text;
            try {
                text = texts.next(stop);
            } catch (const CancellationError&) {
                return;
            }
            if (!text || stop.stop_requested()) return;
            const std::string trimmed = unicode::trimmedWhitespace(*text);
            // Whitespace-only text produces no frames and uses no utterance number.
            if (trimmed.empty()) continue;
            const auto chunks =
                PocketTtsSynthesizer::chunkText(trimmed, engine.parts.constants->tokenizer,
                                                PocketTtsConstants::maxTokensPerChunk, language);
            const auto count = static_cast<std::int64_t>(chunks.size());
            sessionLogger().info("Session enqueued '" + gen::logPreview(trimmed) + "', " +
                                 std::to_string(count) + " chunk(s)");
            // Stop is checked between chunks; an utterance cut short still advances the counter.
            for (std::int64_t i = 0; i < count && !stop.stop_requested(); ++i) {
                generateChunk(chunks[static_cast<std::size_t>(i)], i, count, utterance, stop);
            }
            ++utterance;
        }
    }
};

// The promise is fulfilled as the thread's last act, and the shared future lets cancel wait for
// it. The lambda holds its own reference to core.
PocketTtsSession::PocketTtsSession(std::shared_ptr<Core> core) : core_(std::move(core)) {
    std::promise<void> ended;
    ended_ = ended.get_future().share();
    thread_ = std::jthread([core = core_, ended = std::move(ended)](std::stop_token stop) mutable {
        core->generationThread.store(std::this_thread::get_id());
        std::exception_ptr error;
        try {
            core->run(stop);
        } catch (...) {
            error = std::current_exception();
        }
        // Failed outside the catch, so the reader frees the error, not this thread's catch
        // while the reader still reads it (the frame stream ends the same way).
        if (error)
            core->frames.fail(std::move(error));
        else
            core->frames.finish();
        core->texts.finish();  // later texts are dropped
        ended.set_value();
    });
}

PocketTtsSession::~PocketTtsSession() {
    // Nobody can read the frames any more: stop, and let the thread end with the session.
    cancel();
    // A thread cannot join itself (std::thread reports a deadlock error), so on the generation
    // thread the jthread is detached and ends on its own, still holding Core.
    if (core_->generationThread.load() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void PocketTtsSession::enqueue(std::string text) { core_->texts.send(std::move(text)); }

// Ends input: the thread finishes the texts already queued, then ends the frame channel.
void PocketTtsSession::finish() { core_->texts.finish(); }

// Requests stop and closes input, then blocks until the thread has ended its frame channel. A
// repeated call returns at once after the thread has ended.
void PocketTtsSession::cancel() {
    thread_.get_stop_source().request_stop();
    core_->texts.finish();
    // From the generation itself (a model's callback) there is nothing to wait for: it stops at
    // its next check.
    if (core_->generationThread.load() != std::this_thread::get_id()) ended_.wait();
}

Channel<AudioFrame>& PocketTtsSession::frames() { return core_->frames; }

// Checks the temperature and reads a complete store snapshot before any model work. It then sets
// up the Mimi state, the BOS embedding and an RNG from the given seed or a system seed.
// checkPrefillRoom(voiceAt, 0) checks that the voice alone fits before the prefill runs.
std::unique_ptr<PocketTtsSession> PocketTtsSynthesizer::makeSession(
    const PocketTtsVoiceData& voiceData, std::optional<std::uint64_t> seed, float temperature,
    PocketTtsLanguage language) {
    PocketTtsModelStore& store = gen::boundStore();
    gen::checkTemperature(temperature);
    PocketTtsModelStore::Snapshot parts = gen::readStore(store);
    MimiState mimi = loadInitialMimiState(parts.languageRoot, parts.mimiKeys.stateShapes);
    platform::ml::MultiArray bosEmb = makeBosEmbedding(parts.constants->bosEmbedding);
    SeededRNG rng(seed ? *seed : systemRandomSeed());
    const std::int64_t voiceAt = gen::voicePosition(voiceData);
    gen::checkPrefillRoom(voiceAt, 0);
    KVCacheState voice = prefillVoice(voiceData, parts.constants->bosBeforeVoice, *parts.condStep,
                                      parts.condKeys.cacheKeys, parts.condKeys.positionKeys);
    if (!voice.positions.empty()) {
        gen::logger().info("Session voice prefill at position " +
                           std::to_string(voice.shownPosition()));
    }
    return std::make_unique<PocketTtsSession>(std::make_shared<PocketTtsSession::Core>(
        gen::Engine{std::move(parts), std::move(bosEmb), temperature},
        gen::Carried{std::move(mimi), rng}, std::move(voice), voiceAt, language));
}

}  // namespace sonaveil
