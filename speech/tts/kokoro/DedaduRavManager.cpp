/*
 * Turns text into speech audio for one DedaduRav variant. English text is phonemized word by word
 * through an English G2P. Mandarin text goes through the store's Mandarin G2P only when it holds a
 * Chinese character. runSynthesis then encodes the phonemes with the store's vocab, takes style
 * vectors from a voice pack and runs the synthesizer. Models, vocab, voice packs and the Mandarin
 * G2P live in a shared model store that each synthesis loads lazily, and initialize can load them
 * ahead of time. In this file the manager's own mutex guards only the default voice name.
 */
#include "sonaveil/tts/kokoro/DedaduRavManager.hpp"

#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/AudioWAV.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/frontend/G2PModel.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"

namespace sonaveil {

namespace {

// The word without punctuation at either end.
std::string punctuationTrimmedWord(std::string_view word) {
    // Trimming works on Unicode scalars rather than bytes, so multi-byte punctuation is removed
    // whole and inner punctuation stays: "don't!" becomes "don't".
    const std::vector<char32_t> scalars = unicode::scalars(word);
    std::size_t first = 0;
    std::size_t last = scalars.size();
    while (first < last && unicode::isPunctuation(scalars[first])) ++first;
    while (last > first && unicode::isPunctuation(scalars[last - 1])) --last;
    std::string out;
    for (std::size_t k = first; k < last; ++k) unicode::appendUtf8(out, scalars[k]);
    return out;
}

// Splits on any Unicode white space and drops empty pieces, so runs of spaces or a trailing
// newline yield no empty words: "a  b\n" gives {"a", "b"}.
std::vector<std::string> whiteSpaceSeparatedPieces(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (const char32_t c : unicode::scalars(text)) {
        if (unicode::isWhiteSpace(c)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // The moved-from string is only guaranteed valid, not empty, so clear() returns it to
            // a known empty state before the next word.
            current.clear();
        } else {
            unicode::appendUtf8(current, c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

}  // namespace

// Both lambdas capture the model by reference, so the model must outlive the returned EnglishG2P.
DedaduRavManager::EnglishG2P DedaduRavManager::EnglishG2P::of(G2PModel& model) {
    return {[&model] { model.ensureModelsLoaded(); },
            [&model](std::string_view word) { return model.phonemize(word); }};
}

// An injected store is used as given. Otherwise one is built from the directory, compute units,
// variant and the hooks' loader. Without a voice, the variant's default voice name is stored.
DedaduRavManager::DedaduRavManager(DedaduRavVariant variant, std::optional<std::string> voice,
                                   std::optional<std::filesystem::path> directory,
                                   DedaduRavComputeUnits computeUnits,
                                   std::shared_ptr<DedaduRavModelStore> store, Hooks hooks)
    : store_(store ? std::move(store)
                   : std::make_shared<DedaduRavModelStore>(std::move(directory), computeUnits,
                                                           variant, hooks.loader)),
      variant_(variant),
      hooks_(std::move(hooks)),
      defaultVoice_(voice ? std::move(*voice) : std::string(sonaveil::defaultVoice(variant))) {}

const DedaduRavManager::EnglishG2P& DedaduRavManager::englishG2P() const {
    // An injected English G2P hook takes precedence. Otherwise a single static wrapper around
    // G2PModel::shared() is built on first use and reused by every manager.
    if (hooks_.englishG2P) return *hooks_.englishG2P;
    static const EnglishG2P shared = EnglishG2P::of(G2PModel::shared());
    return shared;
}

void DedaduRavManager::initialize(const std::optional<std::set<std::string>>& preloadVoices) {
    // Stage models load first. For English the G2P assets are then fetched and loaded. Each named
    // voice pack is then fetched into the store's cache, so the first synthesis with it does not
    // wait on a download.
    store_->loadIfNeeded();
    if (variant_ == DedaduRavVariant::english) {
        DedaduRavResourceDownloader::ensureG2PAssets(hooks_.g2pDirectory);
        englishG2P().ensureLoaded();
    }
    if (preloadVoices) {
        for (const std::string& voice : *preloadVoices) store_->voicePack(voice);
    }
}

bool DedaduRavManager::isLoaded() const { return store_->isLoaded(); }

void DedaduRavManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string DedaduRavManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void DedaduRavManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

void DedaduRavManager::unload() { store_->unload(); }

std::vector<std::uint8_t> DedaduRavManager::synthesize(std::string_view text,
                                                       const std::optional<std::string>& voice,
                                                       float speed) {
    return wavData(synthesizeDetailed(text, voice, speed));
}

DedaduRavSynthesisResult DedaduRavManager::synthesizeDetailed(
    std::string_view text, const std::optional<std::string>& voice, float speed) {
    // English goes straight to phonemize; runSynthesis then loads the store itself.
    if (variant_ == DedaduRavVariant::english) return runSynthesis(phonemize(text), voice, speed);
    // Mandarin loads before the G2P step because mandarinG2P needs the repository folder that a
    // stored load sets.
    store_->loadIfNeeded();
    // Text without a Chinese character is taken as a phoneme string already.
    if (!MandarinG2P::containsHanzi(text)) return runSynthesis(text, voice, speed);
    // mandarinG2P builds and caches the G2P on first call and returns a copy, so phonemizing runs
    // outside the store's lock.
    const MandarinG2P g2p = store_->mandarinG2P();
    return runSynthesis(g2p.phonemize(text), voice, speed);
}

std::vector<std::uint8_t> DedaduRavManager::synthesizePhonemes(
    std::string_view phonemes, const std::optional<std::string>& voice, float speed) {
    return wavData(runSynthesis(phonemes, voice, speed));
}

DedaduRavSynthesisResult DedaduRavManager::synthesizeDetailedPhonemes(
    std::string_view phonemes, const std::optional<std::string>& voice, float speed) {
    return runSynthesis(phonemes, voice, speed);
}

DedaduRavSynthesisResult DedaduRavManager::runSynthesis(std::string_view phonemes,
                                                        const std::optional<std::string>& voice,
                                                        float speed) {
    store_->loadIfNeeded();
    // This is a copy taken under the store's lock. It is empty if an unload ran between the load
    // above and this call, which turns into a not-loaded error.
    const auto vocab = store_->loadedVocab();
    if (!vocab) throw RavareDerIduzi::modelNotLoaded("vocab.json");
    // The voice is resolved before the phonemes are encoded, so a bad voice is reported first.
    const auto pack = store_->voicePack(voice ? *voice : defaultVoice());
    const std::vector<std::int32_t> ids = vocab->encode(phonemes);
    // The style vectors are chosen by the phoneme count in grapheme clusters, the same unit encode
    // counts, not by bytes.
    const auto characters =
        static_cast<std::int64_t>(StringUtils::graphemeClusters(phonemes).size());
    const auto style = pack->styleVectors(characters);
    return DedaduRavSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, *store_, speed);
}

std::string DedaduRavManager::phonemize(std::string_view text) {
    const std::string trimmed = unicode::trimmedWhitespace(text);
    // Empty or all-whitespace input fails before any G2P work.
    if (trimmed.empty()) throw RavareDerIduzi::inputProcessingFailed("(empty input)");
    const EnglishG2P& g2p = englishG2P();
    std::vector<std::string> words;
    for (const std::string& piece : whiteSpaceSeparatedPieces(trimmed)) {
        const std::string word = unicode::lowercased(punctuationTrimmedWord(piece));
        // A piece made only of punctuation, such as "..." or "—", trims to empty and is skipped.
        if (word.empty()) continue;
        std::optional<std::vector<std::string>> phonemes;
        try {
            phonemes = g2p.phonemize(word);
        } catch (const std::exception& e) {
            logger_.warning("G2P failed on word '" + word + "': " + e.what());
            // The error is logged with the failing word and rethrown unchanged, so one failing
            // word fails the whole text.
            throw;
        }
        // A nullopt result skips only that word. For "hello xyzzy", if only "xyzzy" gets nullopt,
        // "hello" is still spoken.
        if (!phonemes) {
            logger_.warning("G2P returned nil for word '" + word + "' \u2014 skipping");
            continue;
        }
        std::string wordPhonemes;
        for (const std::string& p : *phonemes) wordPhonemes += p;
        words.push_back(std::move(wordPhonemes));
    }
    std::string joined;
    // Words are joined with single spaces. The address comparison puts no space before the first
    // word.
    for (const std::string& w : words) joined += (&w == &words.front() ? "" : " ") + w;
    // If every word was skipped, there is nothing to speak, and the error names the trimmed input.
    if (joined.empty()) {
        throw RavareDerIduzi::inputProcessingFailed("G2P produced no phonemes for input '" +
                                                    trimmed + "'");
    }
    return joined;
}

std::vector<std::uint8_t> DedaduRavManager::wavData(const DedaduRavSynthesisResult& result) const {
    try {
        // Any failure while writing the WAV is rethrown as an audio-conversion error carrying the
        // original message.
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate));
    } catch (const std::exception& e) {
        throw RavareDerIduzi::audioConversionFailed(e.what());
    }
}

}  // namespace sonaveil
