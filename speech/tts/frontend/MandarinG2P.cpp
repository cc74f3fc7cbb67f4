/*
 * Turns Mandarin text into a phoneme string. phonemize normalises numbers and punctuation and
 * splits the text into characters, and segment walks them left to right. Punctuation and ASCII
 * become Punctuation and Literal parts, custom-lexicon and dictionary-phrase matches are emitted
 * at once, and other characters gather into a run that G2PSegmenter cuts, with the HMM when
 * present, and resolves from the single-character dictionary. Characters with several readings
 * become polyphone targets that an optional g2pW model may replace with BopomofoOverride parts.
 * render joins adjacent syllables, applies erhua merging and tone sandhi, spells them with
 * MandarinBopomofoMap and copies text parts through.
 */
#include "sonaveil/tts/frontend/MandarinG2P.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/frontend/MandarinBopomofoMap.hpp"
#include "sonaveil/tts/frontend/MandarinNumberNormalizer.hpp"
#include "sonaveil/tts/frontend/MandarinPolyphoneCatalog.hpp"
#include "sonaveil/tts/frontend/MandarinToneSandhi.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"
#include "tts/frontend/MandarinCharacters.hpp"

namespace sonaveil {
namespace {

const AppLogger& g2pLogger() {
    static const AppLogger logger("MandarinG2P");
    return logger;
}

// Returns NUL for an empty string, so an empty character counts as ASCII in the checks that use
// this.
char32_t g2pFirstScalar(std::string_view character) {
    const std::vector<char32_t> scalars = unicode::scalars(character);
    return scalars.empty() ? U'\0' : scalars.front();
}

// Full-width and CJK punctuation with the form the voice reads.
std::string_view g2pPunctuationReplacement(std::string_view character) {
    // Linear scan; an empty result tells the caller to keep the character unchanged.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kMap{{
        {"，", ","},
        {"、", ","},
        {"。", "."},
        {"！", "!"},
        {"？", "?"},
        {"；", ";"},
        {"：", ":"},
        {"（", "("},
        {"）", ")"},
        {"／", "/"},
        {"「", "\u201C"},
        {"『", "\u201C"},
        {"」", "\u201D"},
        {"』", "\u201D"},
    }};
    for (const auto& [from, to] : kMap) {
        if (character == from) return to;
    }
    return {};
}

// The working state of one segmentation.
class G2PSegmenter {
  public:
    // Keeps references to the caller's dictionary, HMM and characters, and run_ points into that
    // span, so all of them must outlive the segmenter.
    G2PSegmenter(const MandarinPinyinDict& dict, const MandarinJiebaHmm* hmm,
                 std::span<const std::string> characters)
        : dict_(dict), hmm_(hmm), characters_(characters) {}

    MandarinG2P::Segmentation& out() { return out_; }

    // Consecutive ASCII characters collect here and leave as one Literal when flushed.
    void appendToLiteral(const std::string& character) { literal_ += character; }
    void appendToRun(std::size_t index) {
        // runStart_ is the absolute index of the run's first character, so flushRun can turn run
        // offsets into positions in the whole text.
        if (run_.empty()) runStart_ = index;
        run_.push_back(&characters_[index]);
    }
    // Built in place in the list: no variant is moved on the way.
    template <typename Part>
    void append(Part part) {
        out_.segments.emplace_back(std::in_place_type<Part>, std::move(part));
    }

    void flushLiteral() {
        if (literal_.empty()) return;
        append(MandarinG2P::Literal{literal_});
        literal_.clear();
    }

    // The pending literal goes out first to keep output order. With the HMM the run's text is cut
    // into words and each word is split back into characters; without it every character is its
    // own word. A word of two or more characters found in the phrase table becomes one Pinyin
    // part; any other word is resolved character by character.
    void flushRun() {
        if (run_.empty()) return;
        flushLiteral();
        std::vector<std::vector<std::string>> words;
        if (hmm_) {
            std::string text;
            for (const std::string* c : run_) text += *c;
            for (const std::string& word : hmm_->cut(text))
                words.push_back(mandarin::characters(word));
        } else {
            for (const std::string* c : run_) words.push_back({*c});
        }
        std::size_t offset = 0;
        for (const std::vector<std::string>& word : words) {
            if (word.size() >= 2) {
                std::string key;
                for (const std::string& c : word) key += c;
                if (const auto found = dict_.phrases().find(key); found != dict_.phrases().end()) {
                    append(MandarinG2P::Pinyin{found->second});
                    offset += word.size();
                    continue;
                }
            }
            // offset + g is the run-relative index; it maps to the right text position only while
            // the cut words' characters add up to the run.
            for (std::size_t g = 0; g < word.size(); ++g) resolveSingle(word[g], offset + g);
            offset += word.size();
        }
        run_.clear();
    }

    // Consecutive pinyin tokens form one Syllables part and consecutive bopomofo tokens are joined
    // into one Literal; a change of kind flushes the other buffer. Example: pinyin, pinyin,
    // bopomofo, pinyin gives Syllables of 2, a Literal, then Syllables of 1.
    void appendLexiconTokens(const std::vector<MandarinCustomLexicon::Token>& tokens) {
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;
        std::string spelling;
        for (const auto& token : tokens) {
            if (const auto* syllable = std::get_if<MandarinPinyinNormalizer::Syllable>(&token)) {
                if (!spelling.empty()) {
                    append(MandarinG2P::Literal{std::move(spelling)});
                    // Clearing after the move leaves the buffer in a known empty state for reuse.
                    spelling.clear();
                }
                syllables.push_back(*syllable);
            } else {
                if (!syllables.empty()) {
                    append(MandarinG2P::Syllables{std::move(syllables)});
                    syllables.clear();
                }
                spelling += std::get<MandarinCustomLexicon::Bopomofo>(token).text;
            }
        }
        if (!syllables.empty()) append(MandarinG2P::Syllables{std::move(syllables)});
        if (!spelling.empty()) append(MandarinG2P::Literal{std::move(spelling)});
    }

  private:
    void resolveSingle(const std::string& character, std::size_t offsetInRun) {
        // Looked up by first scalar. A character with no entry, or an empty reading list, becomes
        // its own Literal at once. With two or more readings a target is recorded with the index
        // of the part about to be appended and the character's absolute position, and the first
        // reading is used as the default.
        const auto found =
            dict_.singles().find(static_cast<std::uint32_t>(g2pFirstScalar(character)));
        if (found == dict_.singles().end() || found->second.empty()) {
            appendToLiteral(character);
            flushLiteral();
            return;
        }
        if (found->second.size() >= 2) {
            out_.targets.push_back({static_cast<std::ptrdiff_t>(out_.segments.size()),
                                    static_cast<std::ptrdiff_t>(runStart_ + offsetInRun)});
        }
        append(MandarinG2P::Pinyin{{found->second.front()}});
    }

    const MandarinPinyinDict& dict_;
    const MandarinJiebaHmm* hmm_;
    std::span<const std::string> characters_;
    MandarinG2P::Segmentation out_;
    std::string literal_;
    std::vector<const std::string*> run_;
    std::size_t runStart_ = 0;
};

// Merges, tone-sandhies and spells one syllable run onto the output, then clears it.
void flushG2PSyllables(std::vector<MandarinPinyinNormalizer::Syllable>& run, std::string& output) {
    if (run.empty()) return;
    MandarinErhua::merge(run);
    MandarinToneSandhi::apply(run);
    // A syllable that cannot be spelled is logged and dropped while the rest of the run is still
    // spelled.
    for (const auto& syllable : run) {
        if (const auto spelled =
                MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
            output += *spelled;
        } else {
            g2pLogger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                                std::to_string(syllable.tone) + "'");
        }
    }
    run.clear();
}

}  // namespace

// The dictionary and HMM are moved into shared pointers to const, so copies of this object share
// them; the custom lexicon starts as the shared empty one.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      jiebaHmm_(jiebaHmm ? std::make_shared<const MandarinJiebaHmm>(std::move(*jiebaHmm))
                         : nullptr),
      g2pw_(std::move(g2pw)),
      customLexicon_(MandarinCustomLexicon::empty()) {}

// Builds a converter with a custom lexicon but without an HMM or a g2pW model.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      customLexicon_(std::move(customLexicon)) {}

bool MandarinG2P::containsHanzi(std::string_view text) {
    // Counts only CJK Unified Ideographs and Extension A; ideographs in later extension blocks
    // return false.
    for (const char32_t c : unicode::scalars(text)) {
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) return true;
    }
    return false;
}

// Any run of white space becomes one space, with leading white space dropped and trailing space
// trimmed, while full-width marks get their mapped forms. Example: "你好，  世界。" becomes "你好, 世界.".
std::string MandarinG2P::normalizePunctuation(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool previousWasWhitespace = false;
    for (const std::string& character : mandarin::characters(text)) {
        if (unicode::isWhiteSpace(g2pFirstScalar(character))) {
            if (!previousWasWhitespace && !out.empty()) out += ' ';
            previousWasWhitespace = true;
            continue;
        }
        const std::string_view replacement = g2pPunctuationReplacement(character);
        out += replacement.empty() ? std::string_view(character) : replacement;
        previousWasWhitespace = false;
    }
    return unicode::trimmedWhitespace(out);
}

MandarinG2P::Segmentation MandarinG2P::segment(std::span<const std::string> characters) const {
    G2PSegmenter segmenter(*dict_, jiebaHmm_.get(), characters);
    // The phrase width is at least 2 even when the dictionary reports a smaller maximum.
    const std::ptrdiff_t width = std::max<std::ptrdiff_t>(dict_->maxPhraseCharCount(), 2);
    const auto count = static_cast<std::ptrdiff_t>(characters.size());
    std::string key;
    std::ptrdiff_t i = 0;
    while (i < count) {
        const std::string& c = characters[std::size_t(i)];
        const bool punctuation = MandarinBopomofoMap::isPunctuation(c);
        // Punctuation gets a part of its own; other ASCII joins the pending literal. Either way
        // the run is flushed first, so characters stay in order.
        if (punctuation || g2pFirstScalar(c) <= 0x7F) {
            segmenter.flushRun();
            if (punctuation) {
                segmenter.flushLiteral();
                segmenter.append(Punctuation{c});
            } else {
                segmenter.appendToLiteral(c);
            }
            ++i;
            continue;
        }
        // Custom-lexicon entries take priority over dictionary phrases and single-character
        // readings at the same position.
        if (const auto match = customLexicon_.longestMatch(characters, std::size_t(i))) {
            segmenter.flushRun();
            segmenter.flushLiteral();
            segmenter.appendLexiconTokens(*match->tokens);
            i += static_cast<std::ptrdiff_t>(match->length);
            continue;
        }
        const std::ptrdiff_t remaining = count - i;
        bool matched = false;
        // Only the lengths some phrase beginning with c has can match; longest first, as trying
        // every length down from the widest would.
        if (const auto* lengths = dict_->phraseLengths(c); lengths && remaining >= 2) {
            const std::ptrdiff_t longest = std::min(remaining, width);
            for (const std::ptrdiff_t length : *lengths) {
                if (length > longest) continue;
                key.clear();
                for (std::ptrdiff_t k = i; k < i + length; ++k) key += characters[std::size_t(k)];
                if (const auto found = dict_->phrases().find(key);
                    found != dict_->phrases().end()) {
                    segmenter.flushRun();
                    segmenter.flushLiteral();
                    segmenter.append(Pinyin{found->second});
                    i += length;
                    matched = true;
                    break;
                }
            }
        }
        if (matched) continue;
        // A character that starts no phrase match joins the run, to be cut and resolved when the
        // run is flushed.
        segmenter.appendToRun(std::size_t(i));
        ++i;
    }
    segmenter.flushRun();
    segmenter.flushLiteral();
    // Moving out of the segmenter avoids copying the segments it built.
    return std::move(segmenter.out());
}

// Pinyin readings, parsed from tone-marked text, and Syllables parts both extend the current run,
// so adjacent syllable parts from different segments are merged and sandhied together. Any other
// part flushes the run and then appends its text when the part has a text member.
std::string MandarinG2P::render(const std::vector<Segment>& segments) const {
    std::string output;
    std::vector<Syllable> run;
    for (const Segment& segment : segments) {
        if (const auto* pinyin = std::get_if<Pinyin>(&segment)) {
            for (const std::string& reading : pinyin->readings)
                run.push_back(MandarinPinyinNormalizer::parseToneMarked(reading));
        } else if (const auto* syllables = std::get_if<Syllables>(&segment)) {
            run.insert(run.end(), syllables->syllables.begin(), syllables->syllables.end());
        } else {
            flushG2PSyllables(run, output);
            std::visit(
                [&output](const auto& text) {
                    if constexpr (requires { text.text; }) output += text.text;
                },
                segment);
        }
    }
    flushG2PSyllables(run, output);
    return output;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    // Empty input after normalisation throws before any segmentation.
    const std::string normalized = normalizePunctuation(MandarinNumberNormalizer::normalize(text));
    if (normalized.empty()) throw RavareDerIduzi::inputProcessingFailed("(empty input)");
    const std::vector<std::string> characters = mandarin::characters(normalized);
    Segmentation segmentation = segment(characters);

    // The model runs only when present and some character had several readings. An answer missing
    // for a position keeps the dictionary's first reading, and an exception from the model is
    // logged, leaving the dictionary picks in place.
    if (g2pw_ && !segmentation.targets.empty()) {
        std::vector<std::ptrdiff_t> positions;
        positions.reserve(segmentation.targets.size());
        for (const PolyphoneTarget& target : segmentation.targets)
            positions.push_back(target.charPos);
        try {
            const MandarinG2pwModel::Answers answers = g2pw_->disambiguate(characters, positions);
            for (const PolyphoneTarget& target : segmentation.targets) {
                const auto found = answers.find(target.charPos);
                if (found == answers.end()) continue;
                // segmentIdx stays valid because targets were recorded against segments.size()
                // just before each append, and segments are never reordered.
                segmentation.segments[std::size_t(target.segmentIdx)] =
                    BopomofoOverride{MandarinPolyphoneCatalog::outputSpelling(found->second)};
            }
        } catch (const std::exception& error) {
            g2pLogger().warning(std::string("g2pW disambiguation failed (") + error.what() +
                                ") — falling back to dict pick");
        }
    }

    std::string output = render(segmentation.segments);
    // Empty output arises when every syllable was dropped and no text part contributed anything.
    if (output.empty()) {
        throw RavareDerIduzi::inputProcessingFailed(
            "Mandarin G2P produced no phonemes for input '" + std::string(text) + "'");
    }
    return output;
}

namespace MandarinErhua {

// Scans from the back so erasing does not shift the indices still to be visited. An "er" that
// follows a non-empty syllable other than "er" is folded into it as erhua and removed; i -= 2
// skips that syllable so it cannot fold again. Example: [hua, er] becomes [hua with erhua], while
// [er, er] stays unchanged.
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(syllables.size()) - 1;
    while (i > 0) {
        auto& previous = syllables[std::size_t(i - 1)];
        if (syllables[std::size_t(i)].base == "er" && !previous.base.empty() &&
            previous.base != "er") {
            previous.erhua = true;
            syllables.erase(syllables.begin() + i);
            i -= 2;
        } else {
            i -= 1;
        }
    }
}

}  // namespace MandarinErhua

}  // namespace sonaveil
