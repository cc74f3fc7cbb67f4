/*
 * Manages the Supertonic-3 pipeline's life cycle and splits long text into pieces the model can
 * take. initialize builds a model store, loads the models and the unicode indexer, and then
 * publishes the store and a synthesizer under mutex_. synthesize copies the synthesizer out under
 * that lock and runs without holding it. The copy shares the store, so cleanup unloads models that
 * a running synthesis still uses, and that synthesis then fails with notInitialized. synthesize
 * needs a prior initialize; create does both.
 */
#include "sonaveil/tts/supertonic/Supertonic3Manager.hpp"

#include <cmath>
#include <stdexcept>

#include "files/RegularFile.hpp"
#include "foundation/JsonFields.hpp"

namespace sonaveil {

namespace fs = std::filesystem;

Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory,
                                       platform::ml::ComputeUnits computeUnits, Hooks hooks)
    : directory_(std::move(directory)), computeUnits_(computeUnits), hooks_(std::move(hooks)) {}

// Returns a manager that is already initialized. Any download or load error propagates, and no
// manager is returned.
std::unique_ptr<Supertonic3Manager> Supertonic3Manager::create(std::optional<fs::path> directory,
                                                               platform::ml::ComputeUnits computeUnits,
                                                               Hooks hooks) {
    auto manager =
        std::make_unique<Supertonic3Manager>(std::move(directory), computeUnits, std::move(hooks));
    manager->initialize();
    return manager;
}

bool Supertonic3Manager::isInitialized() const {
    std::lock_guard lock(mutex_);
    return synthesizer_.has_value();
}

// Reads the JSON array that maps code points to model ids. Every entry must be an integer that
// fits in int64, so non-integers and unsigned values above INT64_MAX are rejected. Every failure,
// including file and parse errors, is rethrown as unicodeIndexerLoadFailed with the original
// message.
std::vector<std::int64_t> Supertonic3Manager::loadUnicodeIndexer(const fs::path& file) {
    // One entry per Unicode scalar value at most.
    constexpr std::size_t kMaxEntries = 0x110000;
    try {
        platform::files::RegularFile input(file);
        const json::Json table = json::parse(input.readAll());
        if (!table.is_array()) json::typeMismatch("unicode_indexer", "an array of integers");
        if (table.size() > kMaxEntries) {
            json::dataCorrupted("unicode_indexer", "has more entries than Unicode has scalars");
        }
        std::vector<std::int64_t> out;
        out.reserve(table.size());
        for (const json::Json& entry : table) {
            if (!entry.is_number_integer() ||
                (entry.is_number_unsigned() && entry.get<std::uint64_t>() > INT64_MAX)) {
                json::typeMismatch("unicode_indexer", "an array of integers");
            }
            out.push_back(entry.get<std::int64_t>());
        }
        return out;
    } catch (const std::exception& e) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(e.what());
    }
}

// Loading runs outside mutex_, so isInitialized and synthesize stay responsive during a slow
// download. Only the final publish of store and synthesizer takes the lock. A call after a
// successful load returns at once.
void Supertonic3Manager::initialize() {
    if (isInitialized()) return;
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, hooks_.loader);
    store->loadModels();
    const auto repo = store->repoDirectory();
    // The indexer file sits in the repo folder, so without a recorded folder there is nothing to
    // load it from.
    if (!repo) throw Supertonic3Error::notInitialized();
    auto processor = std::make_shared<const Supertonic3UnicodeProcessor>(loadUnicodeIndexer(
        *repo / std::string(ModelNames::Supertonic3::unicodeIndexerFile)));
    {
        std::lock_guard lock(mutex_);
        store_ = store;
        synthesizer_.emplace(store, std::move(processor), hooks_.uniforms);
    }
    logger_.info("Supertonic-3 ready (compute units: " +
                 std::string(platform::ml::computeUnitsName(computeUnits_)) + ")");
}

// Each piece is synthesized separately and the pieces are joined with silenceDuration seconds of
// zeros. The returned duration adds each later piece's duration plus one silence per gap. E.g.
// pieces of 1.2 s, 0.8 s and 1.0 s with 0.25 s silence give 1.2 + (0.8 + 0.25) + (1.0 + 0.25) =
// 3.5 s.
Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text,
                                                          const std::string& language,
                                                          const Supertonic3VoiceStyle& voiceStyle,
                                                          int totalSteps, float speed,
                                                          float silenceDuration) {
    // Copying the synthesizer under the lock lets the long inference run without holding mutex_.
    std::optional<Supertonic3Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    if (totalSteps < 0) throw std::invalid_argument("Supertonic3 needs at least 0 steps");
    if (!std::isfinite(speed) || !std::isfinite(silenceDuration)) {
        throw std::invalid_argument("Supertonic3 needs a finite speed and silence");
    }
    if (silenceDuration > Supertonic3Synthesizer::maxDuration) {
        throw std::invalid_argument("Supertonic3 silence between chunks is over 600 s");
    }

    // Chunk length depends on the language, and an unknown language gets the default length. The
    // language is checked only after chunking, so empty text reports emptyText even when the
    // language is unknown.
    const auto chunks =
        Supertonic3UnicodeProcessor::chunkText(text, Supertonic3Constants::chunkMaxLength(language));
    if (chunks.empty()) throw Supertonic3Error::emptyText();
    if (!Supertonic3Constants::isAvailableLanguage(language)) {
        throw Supertonic3Error::unsupportedLanguage(language);
    }
    // Chunks with nothing left to say are passed over; a chunk too long for one index row is
    // split again at its words.
    std::vector<std::string> pieces;
    for (const std::string& chunk : chunks) {
        // normalize serves only as an emptiness test here; the raw chunk, not its normalized form,
        // is what gets fitted and synthesized.
        if (Supertonic3UnicodeProcessor::normalize(chunk).empty()) continue;
        auto fitted = Supertonic3UnicodeProcessor::fitToIndexRow(chunk, language);
        if (fitted.cutWord) {
            logger_.warning("A word longer than " +
                            std::to_string(Supertonic3Constants::maxTextLength) +
                            " characters is cut to fit the model's input");
        }
        for (std::string& piece : fitted.pieces) {
            if (!Supertonic3UnicodeProcessor::normalize(piece).empty())
                pieces.push_back(std::move(piece));
        }
    }
    if (pieces.empty()) throw Supertonic3Error::emptyText();

    const std::int64_t sampleRate = synthesizer->store()->config().ae.sampleRate;
    // Truncates toward zero, e.g. 0.3 s at 24000 Hz gives 7200 zeros. A negative silence gives a
    // negative count, which the insert below skips.
    const auto silenceCount =
        static_cast<std::int64_t>(static_cast<float>(sampleRate) * silenceDuration);
    // A negative silence puts no gap between chunks, so it adds no time either.
    const float joinSeconds = std::max(silenceDuration, 0.0f);

    auto first = synthesizer->synthesize(pieces.front(), language, voiceStyle, totalSteps, speed);
    Result result{std::move(first.samples), first.duration};
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        auto next = synthesizer->synthesize(pieces[i], language, voiceStyle, totalSteps, speed);
        if (silenceCount > 0) result.samples.insert(result.samples.end(),
                                                    static_cast<std::size_t>(silenceCount), 0.0f);
        result.samples.insert(result.samples.end(), next.samples.begin(), next.samples.end());
        result.duration = (next.duration + joinSeconds) + result.duration;
    }
    return result;
}

// The synthesizer shares store_, so unloading here also drops the models that any copied
// synthesizer relies on.
void Supertonic3Manager::cleanup() {
    std::lock_guard lock(mutex_);
    if (store_) store_->unloadModels();
    store_.reset();
    synthesizer_.reset();
}

}  // namespace sonaveil
