/*
 * Parses a SentencePiece model's protocol-buffer bytes into scored pieces and tokenizes text with
 * them. WireReader keeps every read within a byte range and reports failures as ParseError with a
 * byte offset. A piece's id is its position in the model. encode turns ASCII spaces into "▁" and
 * puts one in front of the text. encodeNormalized then picks the split into known pieces with the
 * highest total score. Lookups go through NFC-composed keys, but composition is skipped for
 * stretches that need none.
 */
#include "sonaveil/tts/pocket_tts/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/UnicodeText.hpp"

namespace sonaveil {

namespace SentencePieceProto {

namespace {

// The return after the switch covers values outside the enum.
const char* kindName(ParseError::Kind kind) {
    switch (kind) {
        case ParseError::Kind::invalidData: return "invalid data";
        case ParseError::Kind::unexpectedEnd: return "unexpected end";
        case ParseError::Kind::invalidUtf8: return "invalid UTF-8 in a piece";
    }
    return "invalid data";
}

// Reads a protocol-buffers message from a byte range, never past its end.
class WireReader {
  public:
    // Reads only [begin, end) of data. The caller must keep end within data.size(): parse passes
    // the whole span, and parsePiece passes the range found by lengthDelimited.
    WireReader(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end)
        : data_(data), p_(begin), end_(end) {}

    bool atEnd() const noexcept { return p_ >= end_; }
    std::size_t position() const noexcept { return p_; }

    // Little-endian base-128 with at most 10 bytes: 0x96 0x01 gives 0x16 | 1 << 7 = 150. On the
    // tenth byte only bit 0, which becomes bit 63, is kept, and a continuation bit there is
    // invalid. Truncated input moves the cursor to the end before throwing.
    std::uint64_t varint() {
        if (p_ >= end_) fail(ParseError::Kind::unexpectedEnd);
        std::uint64_t value = 0;
        for (int k = 0; k < 10; ++k) {
            if (p_ + static_cast<std::size_t>(k) >= end_) {
                p_ = end_;
                fail(ParseError::Kind::unexpectedEnd);
            }
            const std::uint8_t byte = data_[p_ + static_cast<std::size_t>(k)];
            if (k == 9) {
                const std::size_t at = p_;
                p_ += 10;
                if ((byte & 0x80) != 0) throw ParseError(ParseError::Kind::invalidData, at);
                return value | (static_cast<std::uint64_t>(byte & 1) << 63);
            }
            value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * k);
            if ((byte & 0x80) == 0) {
                p_ += static_cast<std::size_t>(k) + 1;
                return value;
            }
        }
        return value;
    }

    // A length-delimited field's span [begin, end). The length is compared with the bytes
    // left, never added to the position, so a huge length cannot wrap around.
    std::pair<std::size_t, std::size_t> lengthDelimited() {
        const std::uint64_t length = varint();
        if (length > end_ - p_) fail(ParseError::Kind::unexpectedEnd);
        const std::size_t begin = p_;
        p_ += static_cast<std::size_t>(length);
        return {begin, p_};
    }

    void skipFixed(std::size_t width) {
        if (width > end_ - p_) fail(ParseError::Kind::unexpectedEnd);
        p_ += width;
    }

    // Builds the value little-endian byte by byte, so the result does not depend on host byte
    // order, and then reinterprets the bits as a float.
    float fixed32Float() {
        if (4 > end_ - p_) fail(ParseError::Kind::unexpectedEnd);
        const std::uint32_t bits = static_cast<std::uint32_t>(data_[p_]) |
                                   static_cast<std::uint32_t>(data_[p_ + 1]) << 8 |
                                   static_cast<std::uint32_t>(data_[p_ + 2]) << 16 |
                                   static_cast<std::uint32_t>(data_[p_ + 3]) << 24;
        p_ += 4;
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // Skips a field's payload by its wire type (key already read).
    void skip(std::uint64_t wireType, std::size_t keyOffset) {
        switch (wireType) {
            case 0: varint(); return;
            case 1: skipFixed(8); return;
            case 2: lengthDelimited(); return;
            case 5: skipFixed(4); return;
            // Wire types 3, 4, 6 and 7 are refused at the key's offset.
            default: throw ParseError(ParseError::Kind::invalidData, keyOffset);
        }
    }

    [[noreturn]] void fail(ParseError::Kind kind) const { throw ParseError(kind, p_); }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t p_;
    std::size_t end_;
};

// Field 1 (string) is the piece text and must be valid UTF-8, and field 2 (fixed32) is the score.
// Any other field is skipped. If a field repeats, its last value wins, and a missing field keeps
// Piece's default.
Piece parsePiece(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end) {
    Piece piece;
    WireReader reader(data, begin, end);
    while (!reader.atEnd()) {
        const std::size_t keyOffset = reader.position();
        const std::uint64_t key = reader.varint();
        const std::uint64_t wireType = key & 7;
        const std::uint64_t field = key >> 3;
        if (field == 1 && wireType == 2) {
            const auto [from, to] = reader.lengthDelimited();
            const std::string_view text(reinterpret_cast<const char*>(data.data()) + from,
                                        to - from);
            if (!unicode::isValidUtf8(text)) {
                throw ParseError(ParseError::Kind::invalidUtf8, from);
            }
            piece.piece.assign(text);
        } else if (field == 2 && wireType == 5) {
            piece.score = reader.fixed32Float();
        } else {
            reader.skip(wireType, keyOffset);
        }
    }
    return piece;
}

}  // namespace

// The message reads, for example, "SentencePiece model: unexpected end at byte 12".
ParseError::ParseError(Kind kind, std::size_t offset)
    : std::runtime_error(std::string("SentencePiece model: ") + kindName(kind) + " at byte " +
                         std::to_string(offset)),
      kind_(kind),
      offset_(offset) {}

// Each top-level field 1 that is length-delimited is one piece, kept in file order. Every other
// field is skipped.
std::vector<Piece> parse(std::span<const std::uint8_t> data) {
    std::vector<Piece> pieces;
    WireReader reader(data, 0, data.size());
    while (!reader.atEnd()) {
        const std::size_t keyOffset = reader.position();
        const std::uint64_t key = reader.varint();
        const std::uint64_t wireType = key & 7;
        if ((key >> 3) == 1 && wireType == 2) {
            const auto [from, to] = reader.lengthDelimited();
            pieces.push_back(parsePiece(data, from, to));
        } else {
            reader.skip(wireType, keyOffset);
        }
    }
    return pieces;
}

}  // namespace SentencePieceProto

namespace {

// Scalars below U+0300 and "▁" are their own composed form, and so is any run of them: most
// candidates need no normalisation call.
bool composesToItself(char32_t c) { return c < 0x300 || c == 0x2581; }

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    pieceToId_.reserve(pieces_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        // Pieces that compose to the same NFC text share one key, and the later index wins.
        pieceToId_[unicode::nfc(pieces_[i].piece)] = static_cast<std::int64_t>(i);
        // Counted in scalars of the raw piece, which bounds how many scalars encodeNormalized
        // tries from each position.
        maxPieceLength_ = std::max(maxPieceLength_, unicode::scalars(pieces_[i].piece).size());
    }
}

// Returns a pointer into the map, or nullptr if the key is absent.
const std::int64_t* SentencePieceTokenizer::find(std::string_view composed) const {
    const auto it = pieceToId_.find(composed);
    return it == pieceToId_.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> SentencePieceTokenizer::pieceToId(std::string_view piece) const {
    if (const std::int64_t* id = find(unicode::nfc(piece))) return *id;
    return std::nullopt;
}

// Only ASCII 0x20 is replaced, so "a b" becomes "▁a▁b". Other bytes pass through unchanged.
std::vector<std::int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    std::string normalized = "\u2581";
    for (const char c : text) {
        if (c == ' ') {
            normalized += "\u2581";
        } else {
            normalized += c;
        }
    }
    return encodeNormalized(normalized);
}

std::vector<std::int64_t> SentencePieceTokenizer::encodeNormalized(std::string_view text) const {
    const std::vector<char32_t> scalars = unicode::scalars(text);
    const std::size_t n = scalars.size();
    if (n == 0) return {};
    // The text re-encoded (invalid bytes as U+FFFD) with each scalar's byte offset, so that a
    // candidate is a view, and how many scalars from the start need composing.
    std::string utf8;
    std::vector<std::size_t> offsets(n + 1);
    // Prefix counts of scalars that need composing. If two positions have equal counts, the
    // stretch between them is already composed.
    std::vector<std::size_t> uncomposedBefore(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        offsets[i] = utf8.size();
        unicode::appendUtf8(utf8, scalars[i]);
        uncomposedBefore[i + 1] = uncomposedBefore[i] + (composesToItself(scalars[i]) ? 0 : 1);
    }
    offsets[n] = utf8.size();
    const auto lookup = [&](std::size_t from, std::size_t to) -> const std::int64_t* {
        const std::string_view candidate(utf8.data() + offsets[from], offsets[to] - offsets[from]);
        if (uncomposedBefore[to] == uncomposedBefore[from]) return find(candidate);
        return find(unicode::nfc(candidate));
    };

    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    struct Back {
        std::int64_t id = 0;
        std::size_t start = 0;
    };
    // best[i] is the highest score of any split of the first i scalars. back[i] records the last
    // piece of that split and where it starts.
    std::vector<float> best(n + 1, negativeInfinity);
    std::vector<Back> back(n + 1);
    best[0] = 0.0f;
    for (std::size_t d = 0; d < n; ++d) {
        // Positions no split can reach are not extended.
        if (best[d] == negativeInfinity) continue;
        const std::size_t longest = std::min(maxPieceLength_, n - d);
        for (std::size_t length = 1; length <= longest; ++length) {
            const std::int64_t* id = lookup(d, d + length);
            if (id == nullptr) continue;
            const float total = pieces_[static_cast<std::size_t>(*id)].score + best[d];
            // On equal totals, the candidate found first is kept. For example, with "▁a" scoring
            // -1 and "▁" and "a" scoring -2 each, "▁a" wins with -1 against -4.
            if (total > best[d + length]) {
                best[d + length] = total;
                back[d + length] = {*id, d};
            }
        }
    }

    std::vector<std::int64_t> ids;
    if (best[n] != negativeInfinity) {
        // Walks from the end through the recorded starts, which gives the ids in reverse.
        for (std::size_t pos = n; pos > 0; pos = back[pos].start) ids.push_back(back[pos].id);
        return {ids.rbegin(), ids.rend()};
    }
    // The end cannot be reached: every scalar alone, unmatched ones dropped.
    for (std::size_t i = 0; i < n; ++i) {
        // Scalars with no single-scalar piece produce no id.
        if (const std::int64_t* id = lookup(i, i + 1)) ids.push_back(*id);
    }
    return ids;
}

}  // namespace sonaveil
