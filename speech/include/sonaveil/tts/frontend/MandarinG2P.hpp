#pragma once
// Chinese text to the phoneme string of the Kokoro Mandarin voice: numbers and punctuation
// normalised; the text split into user words, dictionary phrases and HMM-cut runs of single
// characters; polyphones answered by the g2pW model when there is one; each run of syllables
// merged for erhua, tone-sandhied and spelled in bopomofo. Punctuation and other text pass
// through. A value: copies share the dictionary, the segmenter and the g2pW model.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sonaveil/tts/frontend/MandarinCustomLexicon.hpp"
#include "sonaveil/tts/frontend/MandarinG2pwModel.hpp"
#include "sonaveil/tts/frontend/MandarinJiebaHmm.hpp"
#include "sonaveil/tts/frontend/MandarinPinyinDict.hpp"
#include "sonaveil/tts/frontend/MandarinPinyinNormalizer.hpp"

namespace sonaveil {

class MandarinG2P {
  public:
    using Syllable = MandarinPinyinNormalizer::Syllable;

    // One character whose reading the g2pW model is to choose.
    struct PolyphoneTarget {
        // The one-character pinyin segment holding the dictionary's pick.
        std::ptrdiff_t segmentIdx = 0;
        // Index in the characters of the normalised text.
        std::ptrdiff_t charPos = 0;
        bool operator==(const PolyphoneTarget&) const = default;
    };

    // Tone-marked readings, one per character: a dictionary phrase or one resolved character.
    struct Pinyin {
        std::vector<std::string> readings;
        bool operator==(const Pinyin&) const = default;
    };
    // Syllable tokens of a user word.
    struct Syllables {
        std::vector<Syllable> syllables;
        bool operator==(const Syllables&) const = default;
    };
    // The text cases are copied as they are and end a syllable run.
    struct Punctuation {
        std::string text;
        bool operator==(const Punctuation&) const = default;
    };
    // Other ASCII, characters without a reading, spellings of a user word.
    struct Literal {
        std::string text;
        bool operator==(const Literal&) const = default;
    };
    // A polyphone's spelling as the g2pW model chose it.
    struct BopomofoOverride {
        std::string text;
        bool operator==(const BopomofoOverride&) const = default;
    };
    using Segment = std::variant<Pinyin, Syllables, Punctuation, Literal, BopomofoOverride>;

    struct Segmentation {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    // With an empty custom lexicon.
    explicit MandarinG2P(MandarinPinyinDict dict,
                         std::optional<MandarinJiebaHmm> jiebaHmm = std::nullopt,
                         std::shared_ptr<MandarinG2pwModel> g2pw = nullptr);
    // Without segmenter and g2pW model.
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    // Throws RavareDerIduzi (inputProcessingFailed) for text that is empty after normalisation
    // or renders nothing. A g2pW failure is logged and the dictionary's picks stand.
    std::string phonemize(std::string_view text) const;

    // Whether some scalar is a CJK unified ideograph (U+4E00..U+9FFF) or of extension A
    // (U+3400..U+4DBF).
    static bool containsHanzi(std::string_view text);

    // Full-width punctuation to its ASCII form, corner brackets to curly quotes, each run of
    // whitespace to one space, both ends trimmed.
    static std::string normalizePunctuation(std::string_view text);
    Segmentation segment(std::span<const std::string> characters) const;

    const MandarinPinyinDict& dict() const noexcept { return *dict_; }
    const MandarinJiebaHmm* jiebaHmm() const noexcept { return jiebaHmm_.get(); }
    const std::shared_ptr<MandarinG2pwModel>& g2pw() const noexcept { return g2pw_; }
    const MandarinCustomLexicon& customLexicon() const noexcept { return customLexicon_; }
    // Calls that start afterwards use it.
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

  private:
    std::string render(const std::vector<Segment>& segments) const;

    std::shared_ptr<const MandarinPinyinDict> dict_;
    std::shared_ptr<const MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
};

namespace MandarinErhua {
// Each syllable spelled exactly "er" that follows another syllable (not empty, not itself "er")
// becomes that syllable's rhotic suffix, whatever its tone; the receiving syllable keeps its own.
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
}  // namespace MandarinErhua

}  // namespace sonaveil
