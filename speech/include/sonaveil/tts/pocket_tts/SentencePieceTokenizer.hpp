#pragma once
// A SentencePiece unigram vocabulary read from its protocol-buffers model file (pieces and scores
// only), and text segmented into the highest-scoring run of pieces.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonaveil {

namespace SentencePieceProto {

struct Piece {
    std::string piece;
    float score = 0.0f;
};

class ParseError : public std::runtime_error {
  public:
    enum class Kind {
        invalidData,    // a group or undefined wire type, or a varint longer than 10 bytes
        unexpectedEnd,  // the data ends inside a varint, or a field runs past its message
        invalidUtf8,    // a piece text that is not UTF-8
    };
    ParseError(Kind kind, std::size_t offset);
    Kind kind() const noexcept { return kind_; }
    // Where in the file the fault was found.
    std::size_t offset() const noexcept { return offset_; }

  private:
    Kind kind_;
    std::size_t offset_;
};

// The model's pieces in file order; empty input gives none. Throws ParseError.
std::vector<Piece> parse(std::span<const std::uint8_t> data);

}  // namespace SentencePieceProto

class SentencePieceTokenizer {
  public:
    // Throws SentencePieceProto::ParseError.
    explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData);

    const std::vector<SentencePieceProto::Piece>& pieces() const noexcept { return pieces_; }
    // The id of a piece text (canonically equivalent texts match); the later of equal pieces.
    std::optional<std::int64_t> pieceToId(std::string_view piece) const;
    // Unicode scalars of the longest piece.
    std::size_t maxPieceLength() const noexcept { return maxPieceLength_; }

    // Spaces become "▁" and one "▁" leads; empty text gives no ids.
    std::vector<std::int64_t> encode(std::string_view text) const;
    // Ids of text already in that form. Scalars no piece can cover are dropped.
    std::vector<std::int64_t> encodeNormalized(std::string_view text) const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    // Looks up a text already in composed form.
    const std::int64_t* find(std::string_view composed) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> pieceToId_;
    std::size_t maxPieceLength_ = 0;
};

}  // namespace sonaveil
