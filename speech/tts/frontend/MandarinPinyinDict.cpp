/*
 * Loads a Mandarin pronunciation dictionary from two binary files. One file is keyed by code point
 * and the other by phrase text, and each entry carries a count byte and length-prefixed UTF-8
 * readings. load reads both files and hands their bytes to parseSingles and parsePhrases, which
 * walk them with DictCursor and share dictReadings for the reading lists. The constructor then
 * indexes the phrases by first character, recording the distinct phrase lengths in characters,
 * longest first, along with the longest phrase overall. Any short or malformed record throws
 * LoadError naming the part that failed.
 */
#include "sonaveil/tts/frontend/MandarinPinyinDict.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "foundation/UnicodeText.hpp"
#include "tts/frontend/MandarinCharacters.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {
namespace {

using DictLoadError = MandarinPinyinDict::LoadError;

// Walks the bytes once; every read checks what remains first.
class DictCursor {
  public:
    explicit DictCursor(std::span<const std::uint8_t> data) : data_(data) {}

    bool atEnd() const noexcept { return at_ == data_.size(); }
    std::size_t remaining() const noexcept { return data_.size() - at_; }
    // Reads are unchecked here; dictReadings and both parse loops test remaining() before each
    // byte(), littleEndian() or text() call.
    std::uint8_t byte() { return data_[at_++]; }
    // Assembles width bytes lowest first, so the bytes 0x34 0x12 with width 2 give 0x1234.
    std::uint32_t littleEndian(std::size_t width) {
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < width; ++k) value |= std::uint32_t(data_[at_ + k]) << (8 * k);
        at_ += width;
        return value;
    }
    std::string_view text(std::size_t length) {
        const auto* start = reinterpret_cast<const char*>(data_.data() + at_);
        at_ += length;
        return {start, length};
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// The count byte and the readings after it; `file` is "singles" or "phrases".
std::vector<std::string> dictReadings(DictCursor& cursor, const std::string& file) {
    // The caller's remaining() check guarantees this count byte exists. A count of zero yields an
    // empty list.
    const std::uint8_t count = cursor.byte();
    std::vector<std::string> out;
    out.reserve(count);
    for (int k = 0; k < count; ++k) {
        if (cursor.remaining() < 1) throw DictLoadError::truncated(file + " pinyin");
        const std::uint8_t length = cursor.byte();
        if (cursor.remaining() < length) throw DictLoadError::truncated(file + " pinyin payload");
        const std::string_view reading = cursor.text(length);
        // Bad UTF-8 is also reported through truncated, with a label ending in "utf8".
        if (!unicode::isValidUtf8(reading)) throw DictLoadError::truncated(file + " pinyin utf8");
        out.emplace_back(reading);
    }
    return out;
}

}  // namespace

MandarinPinyinDict::LoadError::LoadError(std::string label)
    : std::runtime_error("Mandarin G2P dict " + label + " is truncated"),
      label_(std::move(label)) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(std::string label) {
    return LoadError(std::move(label));
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    for (const auto& entry : phrases_) {
        const std::vector<std::string> characters = mandarin::characters(entry.first);
        const auto count = static_cast<std::ptrdiff_t>(characters.size());
        // Counted over every phrase, single-character ones included.
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, count);
        // Only phrases of two or more characters are indexed. Lengths 2, 4, 2, 3 under one first
        // character end up as 4, 3, 2 after the sort and unique below.
        if (count >= 2) phraseLengths_[characters.front()].push_back(count);
    }
    for (auto& [first, lengths] : phraseLengths_) {
        std::sort(lengths.begin(), lengths.end(), std::greater<>());
        lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    }
}

const std::vector<std::ptrdiff_t>* MandarinPinyinDict::phraseLengths(
    std::string_view firstCharacter) const {
    // Returns nullptr when no indexed phrase starts with this character; otherwise it returns a
    // pointer into the dictionary's own map.
    const auto found = phraseLengths_.find(std::string(firstCharacter));
    return found == phraseLengths_.end() ? nullptr : &found->second;
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::span<const std::uint8_t> data) {
    Singles singles;
    DictCursor cursor(data);
    while (!cursor.atEnd()) {
        // Five bytes cover the four-byte code point and the count byte that dictReadings reads
        // without checking.
        if (cursor.remaining() < 5) throw DictLoadError::truncated("singles");
        const std::uint32_t codePoint = cursor.littleEndian(4);
        // A code point that appears twice keeps the readings of its later record.
        singles.insert_or_assign(codePoint, dictReadings(cursor, "singles"));
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::span<const std::uint8_t> data) {
    Phrases phrases;
    DictCursor cursor(data);
    while (!cursor.atEnd()) {
        // Three bytes cover the two-byte phrase length and at least the count byte.
        if (cursor.remaining() < 3) throw DictLoadError::truncated("phrases");
        const std::uint32_t length = cursor.littleEndian(2);
        // The phrase text and the count byte that follows it must both fit.
        if (cursor.remaining() < std::size_t(length) + 1)
            throw DictLoadError::truncated("phrases payload");
        const std::string_view phrase = cursor.text(length);
        if (!unicode::isValidUtf8(phrase)) throw DictLoadError::truncated("phrases utf8");
        std::vector<std::string> list = dictReadings(cursor, "phrases");
        phrases.insert_or_assign(std::string(phrase), std::move(list));
    }
    return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    const auto bytes = [](const std::string& text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    // The file text is a temporary that lives to the end of this statement. The parser copies
    // every key and reading into its own strings, so nothing keeps pointing into it.
    Singles singles = parseSingles(bytes(vocabulary::readFileText(singlesURL)));
    Phrases phrases = parsePhrases(bytes(vocabulary::readFileText(phrasesURL)));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace sonaveil
