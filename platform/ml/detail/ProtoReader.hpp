#pragma once
// A reader of the protobuf wire format over bytes held by the caller: fields one by one, with
// every length checked against what is left of the enclosing message and the nesting of
// messages bounded. Nothing is copied; strings and nested messages are views into the bytes.
// A malformed message raises compilationFailed naming the file and the byte offset.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml::detail {

class ProtoReader {
  public:
    // Deeper than any model the converters write (about a dozen levels, a few more for each
    // nested list value), shallow enough that the recursive decoders cannot exhaust the stack.
    static constexpr int kMaxDepth = 64;

    enum WireType { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

    struct Field {
        std::uint32_t number = 0;
        WireType wireType = varint;
        std::uint64_t value = 0;  // varint, fixed32 and fixed64 fields
        std::string_view bytes;   // length-delimited fields
        std::size_t offset = 0;   // of the field's key, from the start of the file
    };

    // The whole file; `file` names it in messages and must outlive the reader.
    ProtoReader(std::string_view bytes, std::string_view file) : ProtoReader(bytes, 0, 0, file) {}

    // The next field; false at the end of the message.
    bool next(Field& field);
    // A reader over a length-delimited field's payload, one level deeper.
    ProtoReader nested(const Field& field) const;
    // The numbers of a repeated scalar field, packed (one length-delimited field) or not (one
    // field per element); appended to out. wireType is the element's own wire type.
    void scalars(const Field& field, WireType elementType, std::vector<std::uint64_t>& out) const;
    // The number of elements a packed field of that element type holds (to check counts
    // before anything is allocated).
    std::size_t packedCount(const Field& field, WireType elementType) const;

    // The message's bytes.
    std::string_view bytes() const { return bytes_; }

    [[noreturn]] void fail(const std::string& what, std::size_t offset) const;
    [[noreturn]] void fail(const std::string& what, const Field& field) const {
        fail(what, field.offset);
    }
    // The field's wire type must be the expected one.
    void expect(const Field& field, WireType type) const;

  private:
    ProtoReader(std::string_view bytes, std::size_t base, int depth, std::string_view file)
        : bytes_(bytes), base_(base), depth_(depth), file_(file) {}
    std::uint64_t readVarint();

    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::size_t base_ = 0;  // offset of bytes_ in the file
    int depth_ = 0;
    std::string_view file_;
};

}  // namespace platform::ml::detail
