/*
 * Decodes protobuf wire format from a byte view. next() reads one field at a time (a key varint,
 * then a value by wire type), keeping length-delimited payloads as views into the same bytes.
 * nested() opens such a payload as a child reader whose base_ keeps offsets absolute within the
 * file, and scalars() unpacks repeated numbers whether they are packed or not. depth_ caps nesting
 * and picks the error wording; every failure throws compilationFailed naming the file and the
 * absolute byte offset.
 */
#include "ml/detail/ProtoReader.hpp"

#include <cstring>

#include "ml/MLError.hpp"

namespace platform::ml::detail {

void ProtoReader::fail(const std::string& what, std::size_t offset) const {
    throw MLError::compilationFailed(std::string(file_) + " is malformed at byte " +
                                     std::to_string(offset) + ": " + what);
}

// Seven bits per byte, least significant group first: bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
// The shifts 0, 7, ..., 63 allow ten bytes, and bits of the tenth byte beyond 64 are dropped.
std::uint64_t ProtoReader::readVarint() {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (pos_ >= bytes_.size()) {
            fail(depth_ == 0 ? "the file is cut short inside a number"
                             : "a message ends inside a number",
                 base_ + start);
        }
        const auto byte = static_cast<unsigned char>(bytes_[pos_++]);
        if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return value;
    }
    // A tenth byte that still has its continuation bit set ends here.
    fail("a number longer than ten bytes", base_ + start);
}

bool ProtoReader::next(Field& field) {
    // Only a clean end between fields returns false; a field cut short throws instead.
    if (pos_ >= bytes_.size()) return false;
    // Reset so that bytes or value from the previous field do not carry over.
    field = Field{};
    field.offset = base_ + pos_;
    const std::uint64_t key = readVarint();
    const std::uint64_t number = key >> 3;
    // Protobuf field numbers run from 1 to 2^29 - 1; zero or anything larger is malformed.
    if (number == 0 || number > 0x1FFFFFFF) fail("field number " + std::to_string(number), field);
    field.number = static_cast<std::uint32_t>(number);
    const auto type = static_cast<unsigned>(key & 7);
    auto take = [&](std::uint64_t n) {
        // Compares against the bytes left rather than computing pos_ + n, so a huge declared
        // length cannot overflow the check.
        if (n > bytes_.size() - pos_) {
            const std::string left = std::to_string(bytes_.size() - pos_) + " bytes left";
            fail(depth_ == 0
                     ? "the file is cut short: a field of " + std::to_string(n) + " bytes with " +
                           left
                     : "a field of " + std::to_string(n) +
                           " bytes runs past the end of the message holding it (" + left + ")",
                 field);
        }
        const std::string_view taken = bytes_.substr(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return taken;
    };
    switch (type) {
        case varint:
            field.wireType = varint;
            field.value = readVarint();
            return true;
        case fixed64: {
            field.wireType = fixed64;
            // take() has already checked that 8 bytes remain, so the raw copy stays in bounds.
            std::memcpy(&field.value, take(8).data(), 8);
            return true;
        }
        case lengthDelimited:
            field.wireType = lengthDelimited;
            field.bytes = take(readVarint());
            return true;
        case fixed32: {
            field.wireType = fixed32;
            std::uint32_t v = 0;
            std::memcpy(&v, take(4).data(), 4);
            field.value = v;
            return true;
        }
        // Wire types 3 and 4 (groups), 6 and 7 all end here.
        default:
            fail("wire type " + std::to_string(type) + " (groups are not used by model files)",
                 field);
    }
}

// field must come from this reader, because the child's base is the payload's position inside
// bytes_ plus this reader's own base.
ProtoReader ProtoReader::nested(const Field& field) const {
    expect(field, lengthDelimited);
    if (depth_ + 1 > kMaxDepth) {
        fail("messages nested deeper than " + std::to_string(kMaxDepth) + " levels", field);
    }
    const std::size_t base = static_cast<std::size_t>(field.bytes.data() - bytes_.data()) + base_;
    return ProtoReader(field.bytes, base, depth_ + 1, file_);
}

void ProtoReader::expect(const Field& field, WireType type) const {
    if (field.wireType != type) {
        fail("field " + std::to_string(field.number) + " has wire type " +
                 std::to_string(field.wireType) + ", expected " + std::to_string(type),
             field);
    }
}

// A non-packed field counts as one element. Fixed widths must divide the payload exactly, and
// varints are counted by bytes without the continuation bit: 0xAC 0x02 0x05 counts 2.
std::size_t ProtoReader::packedCount(const Field& field, WireType elementType) const {
    if (field.wireType != lengthDelimited) return 1;
    if (elementType == fixed32 || elementType == fixed64) {
        const std::size_t width = elementType == fixed32 ? 4 : 8;
        if (field.bytes.size() % width) fail("a packed list of partial numbers", field);
        return field.bytes.size() / width;
    }
    std::size_t n = 0;
    for (char c : field.bytes) n += !(static_cast<unsigned char>(c) & 0x80);
    return n;
}

void ProtoReader::scalars(const Field& field, WireType elementType,
                          std::vector<std::uint64_t>& out) const {
    // An unpacked element of the expected wire type is appended as is.
    if (field.wireType == elementType) {
        out.push_back(field.value);
        return;
    }
    expect(field, lengthDelimited);
    // packedCount also rejects a fixed-width payload with a partial tail, so the memcpy loop below
    // never reads past the payload.
    out.reserve(out.size() + packedCount(field, elementType));
    ProtoReader packed = nested(field);
    while (packed.pos_ < packed.bytes_.size()) {
        switch (elementType) {
            case varint:
                out.push_back(packed.readVarint());
                break;
            case fixed32:
            case fixed64: {
                const std::size_t width = elementType == fixed32 ? 4 : 8;
                std::uint64_t v = 0;
                std::memcpy(&v, packed.bytes_.data() + packed.pos_, width);
                packed.pos_ += width;
                out.push_back(v);
                break;
            }
            default:
                // Length-delimited elements cannot be packed.
                fail("a packed list of messages", field);
        }
    }
}

}  // namespace platform::ml::detail
