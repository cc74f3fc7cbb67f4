#pragma once
// Magpie text tokens: each language's tokenizer (dictionary phonemes, characters, or Mandarin
// pinyin) built from the JSON files of the "tokenizer" folder, and the fixed row of 256 ids
// with its mask that the text encoder takes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/tts/magpie/MagpieTypes.hpp"

namespace sonaveil {

struct MagpieTokenizedText {
    std::vector<std::int32_t> paddedIds;  // 256 entries: the ids, then zeros
    std::vector<float> mask;              // 256 entries: 1 for each id, then 0
    std::int64_t realLength = 0;          // ids, end-of-sequence included
};

using MagpieTokenMap = std::unordered_map<std::string, std::int32_t>;
using MagpieWordMap = std::unordered_map<std::string, std::vector<std::string>>;

// A token2id file: an object of token → integer id. MagpieError::tokenizerDataMissing (file
// stem, file name) when absent; the read's std::system_error; DecodingError for anything but
// an object of integers, an id outside the signed 32-bit range among them.
MagpieTokenMap loadToken2Id(const std::filesystem::path& file);

class MagpieLanguageTokenizer {
  public:
    virtual ~MagpieLanguageTokenizer() = default;
    virtual MagpieLanguage language() const = 0;
    // What cannot be mapped is left out.
    virtual std::vector<std::int32_t> encode(std::string_view text) const = 0;
    // MagpieError::invalidConstants for a token that is not in the token map.
    virtual std::vector<std::int32_t> encodeIpaOverride(
        const std::vector<std::string>& tokens) const = 0;
};

// French and Hindi: every character is a token.
class MagpieCharTokenizer final : public MagpieLanguageTokenizer {
  public:
    MagpieCharTokenizer(MagpieLanguage language, MagpieTokenMap token2id);
    static MagpieCharTokenizer load(MagpieLanguage language, const std::filesystem::path& dir);

    MagpieLanguage language() const override { return language_; }
    std::vector<std::int32_t> encode(std::string_view text) const override;
    std::vector<std::int32_t> encodeIpaOverride(
        const std::vector<std::string>& tokens) const override;
    const MagpieTokenMap& token2id() const { return token2id_; }

  private:
    MagpieLanguage language_;
    MagpieTokenMap token2id_;
};

// English, Spanish, German, Italian, Vietnamese: dictionary words become phoneme tokens,
// other words (and German heteronyms) are spelled letter by letter.
class MagpiePhonemeTokenizer final : public MagpieLanguageTokenizer {
  public:
    MagpiePhonemeTokenizer(MagpieLanguage language, MagpieWordMap phonemeDict,
                           std::unordered_set<std::string> heteronyms, MagpieTokenMap token2id);
    static MagpiePhonemeTokenizer load(MagpieLanguage language, const std::filesystem::path& dir);

    struct Piece {
        enum class Kind { word, separator };
        Kind kind;
        std::string text;
        bool operator==(const Piece&) const = default;
    };
    // Words are runs of letters; every other character is a separator, whitespace as " ".
    static std::vector<Piece> splitPieces(std::string_view text);

    MagpieLanguage language() const override { return language_; }
    std::vector<std::int32_t> encode(std::string_view text) const override;
    std::vector<std::int32_t> encodeIpaOverride(
        const std::vector<std::string>& tokens) const override;
    const std::unordered_set<std::string>& heteronyms() const { return heteronyms_; }

  private:
    void spell(std::string_view word, std::vector<std::int32_t>& ids) const;

    MagpieLanguage language_;
    MagpieWordMap phonemeDict_;
    std::unordered_set<std::string> heteronyms_;
    MagpieTokenMap token2id_;
};

// Mandarin: longest phrase matches into pinyin syllables, each turned into phoneme tokens and
// a tone token.
class MagpieMandarinTokenizer final : public MagpieLanguageTokenizer {
  public:
    struct Tables {
        MagpieWordMap phraseDict;
        MagpieWordMap charDict;
        MagpieWordMap pinyinDict;
        std::unordered_map<std::string, std::string> toneDict;
        std::unordered_map<std::string, std::string> asciiLetterDict;
        MagpieTokenMap token2id;
    };
    explicit MagpieMandarinTokenizer(Tables tables);
    static MagpieMandarinTokenizer load(const std::filesystem::path& dir);

    MagpieLanguage language() const override { return MagpieLanguage::mandarin; }
    std::vector<std::int32_t> encode(std::string_view text) const override;
    std::vector<std::int32_t> encodeIpaOverride(
        const std::vector<std::string>& tokens) const override;
    void appendPinyin(const std::vector<std::string>& syllables,
                      std::vector<std::int32_t>& ids) const;
    std::int64_t maxPhraseLength() const { return maxPhraseLength_; }

  private:
    Tables t_;
    std::int64_t maxPhraseLength_ = 1;
};

class MagpieTokenizer {
  public:
    MagpieTokenizer(std::filesystem::path tokenizerDir, std::int32_t eosId);
    MagpieTokenizer(const MagpieTokenizer&) = delete;
    MagpieTokenizer& operator=(const MagpieTokenizer&) = delete;

    // Built at first use and kept; a failed build keeps nothing, so the next call reads the
    // files again.
    std::shared_ptr<const MagpieLanguageTokenizer> tokenizer(MagpieLanguage language);
    // The text's ids (IPA spans honoured when the options allow them), finished into the row.
    // Throws load errors, MagpieError::invalidConstants or MagpieError::textTooLong.
    MagpieTokenizedText encode(std::string_view text, MagpieLanguage language,
                               const MagpieSynthesisOptions& options);
    // Ready ids finished into the row; MagpieError::textTooLong past 256.
    MagpieTokenizedText tokenize(const std::vector<std::int32_t>& phonemeIds) const;
    std::shared_ptr<const MagpieLanguageTokenizer> makeTokenizer(MagpieLanguage language) const;

    std::int32_t eosId() const { return eosId_; }
    const std::filesystem::path& tokenizerDir() const { return tokenizerDir_; }

  private:
    AppLogger logger_{"MagpieTokenizer"};
    std::filesystem::path tokenizerDir_;
    std::int32_t eosId_;
    std::mutex mutex_;  // the cache
    std::map<MagpieLanguage, std::shared_ptr<const MagpieLanguageTokenizer>> cache_;
};

}  // namespace sonaveil
