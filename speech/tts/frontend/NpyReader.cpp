/*
 * Reads NumPy .npy files holding little-endian float16, float32 or int32 arrays in C order, and
 * returns their shape and their values widened to float. parse checks the magic prefix and version
 * and takes the header length. NpyParser then pulls descr, fortran_order and shape out of the
 * header text by plain string search. The payload must hold exactly the element count times the
 * element width; float32 data is then copied directly and the other types are converted block by
 * block. Every failure throws MagpieError::invalidNpyFile with the file name and a reason.
 */
#include "sonaveil/tts/frontend/NpyReader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include "accel/Half.hpp"
#include "files/RegularFile.hpp"
#include "foundation/NumberText.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"

namespace sonaveil {
namespace {

// Float32 payloads are copied straight into floats, which is only correct on a little-endian host.
// This also makes the '=' byte order below mean little-endian.
static_assert(std::endian::native == std::endian::little,
              "payloads are copied as little-endian values");

constexpr std::array<std::uint8_t, 6> kNpyMagic{0x93, 'N', 'U', 'M', 'P', 'Y'};

struct NpyHeader {
    NpyReader::DType dtype = NpyReader::DType::float32;
    bool fortranOrder = false;
    std::vector<std::int64_t> shape;
};

class NpyParser {
  public:
    explicit NpyParser(const std::string& name) : name_(name) {}

    // Declared noreturn, so callers continue as if the check passed, and dtypeOf needs no return
    // after it.
    [[noreturn]] void fail(const std::string& reason) const {
        throw MagpieError::invalidNpyFile(name_, reason);
    }

    // The text after the first occurrence of the quoted key, or none.
    static std::optional<std::string_view> afterKey(std::string_view header, std::string_view key) {
        const std::string quoted = "'" + std::string(key) + "'";
        const auto at = header.find(quoted);
        if (at == std::string_view::npos) return std::nullopt;
        return header.substr(at + quoted.size());
    }

    std::string textValue(std::string_view header, std::string_view key) const {
        const auto rest = afterKey(header, key);
        if (!rest) fail("missing header key '" + std::string(key) + "'");
        // Takes the first single-quoted string after the key, so 'descr': '<f4' yields <f4.
        const auto open = rest->find('\'');
        if (open == std::string_view::npos) fail("missing value for '" + std::string(key) + "'");
        const auto close = rest->find('\'', open + 1);
        if (close == std::string_view::npos)
            fail("unterminated value for '" + std::string(key) + "'");
        return std::string(rest->substr(open + 1, close - open - 1));
    }

    bool boolValue(std::string_view header, std::string_view key) const {
        const auto rest = afterKey(header, key);
        if (!rest) fail("missing header key '" + std::string(key) + "'");
        const auto yes = rest->find("True");
        const auto no = rest->find("False");
        if (yes == std::string_view::npos && no == std::string_view::npos)
            fail("missing bool value for '" + std::string(key) + "'");
        // A missing word's find gives npos, which is larger than any position, so whichever word
        // appears first after the key wins.
        return yes < no;
    }

    std::vector<std::int64_t> shapeValue(std::string_view header) const {
        const auto rest = afterKey(header, "shape");
        if (!rest) fail("missing 'shape' key");
        const auto open = rest->find('(');
        if (open == std::string_view::npos) fail("missing '(' in shape");
        const auto close = rest->find(')', open + 1);
        if (close == std::string_view::npos) fail("missing ')' in shape");
        const std::string_view inside = rest->substr(open + 1, close - open - 1);
        std::vector<std::int64_t> shape;
        std::size_t start = 0;
        // Using <= lets the piece after the last comma run. So (2, 3) gives [2, 3], (3,) gives [3]
        // with the empty tail skipped, and () gives no entries and fails below.
        while (start <= inside.size()) {
            auto comma = inside.find(',', start);
            if (comma == std::string_view::npos) comma = inside.size();
            std::string_view piece = inside.substr(start, comma - start);
            while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
                piece.remove_prefix(1);
            while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
                piece.remove_suffix(1);
            // Pieces that are not integers are skipped, as the format's writers never emit them.
            if (const auto value = detail::parseDecimal<std::int64_t>(piece))
                shape.push_back(*value);
            start = comma + 1;
        }
        if (shape.empty()) fail("could not parse shape '" + std::string(inside) + "'");
        return shape;
    }

    NpyReader::DType dtypeOf(const std::string& descr) const {
        if (descr == "<f2" || descr == "|f2" || descr == "=f2") return NpyReader::DType::float16;
        if (descr == "<f4" || descr == "|f4" || descr == "=f4") return NpyReader::DType::float32;
        if (descr == "<i4" || descr == "|i4" || descr == "=i4") return NpyReader::DType::int32;
        // Only little-endian or unspecified byte order is accepted; any other descr, such as >f4
        // or <f8, fails.
        fail("unsupported dtype '" + descr + "'");
    }

    NpyHeader header(std::string_view text) const {
        NpyHeader out;
        // descr is read first but resolved last, so a missing key is reported before an
        // unsupported dtype.
        const std::string descr = textValue(text, "descr");
        out.fortranOrder = boolValue(text, "fortran_order");
        out.shape = shapeValue(text);
        out.dtype = dtypeOf(descr);
        return out;
    }

  private:
    // This is a reference, so the parser must not outlive the name string it was built from; parse
    // keeps both in the same frame.
    const std::string& name_;
};

std::string describeNpyShape(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

// Widens the payload in blocks through a small aligned buffer: the payload itself may sit at
// any byte offset.
template <typename Element, typename Convert>
void convertNpyBlocks(const std::uint8_t* in, std::size_t count, float* out, Convert convert) {
    // 4096 elements per block keeps the stack buffer at 8 KiB for halves and 16 KiB for int32.
    constexpr std::size_t kBlock = 4096;
    std::array<Element, kBlock> block;
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(kBlock, count - done);
        // Copying into the aligned block avoids reading typed values from a possibly misaligned
        // address.
        std::memcpy(block.data(), in + done * sizeof(Element), n * sizeof(Element));
        convert(std::span<const Element>(block.data(), n), std::span<float>(out + done, n));
        done += n;
    }
}

}  // namespace

// float32 and int32 are both four bytes wide.
int NpyReader::byteWidth(DType dtype) noexcept { return dtype == DType::float16 ? 2 : 4; }

void NpyReader::Array::requireShape(const std::vector<std::int64_t>& expected,
                                    const std::string& name) const {
    // The shape must match exactly, rank included, so [6] does not satisfy [2, 3].
    if (shape == expected) return;
    throw MagpieError::invalidNpyFile(
        name, "expected shape " + describeNpyShape(expected) + ", got " + describeNpyShape(shape));
}

NpyReader::Array NpyReader::read(const std::filesystem::path& file) {
    platform::files::RegularFile input(file);
    const std::string bytes = input.readAll();
    // Only the file name, not the full path, appears in error messages.
    return parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 file.filename().string());
}

NpyReader::Array NpyReader::parse(std::span<const std::uint8_t> bytes, const std::string& name) {
    const NpyParser parser(name);
    // Ten bytes hold the magic, the two version bytes and the two-byte header length of version 1.
    if (bytes.size() < 10) parser.fail("file too small");
    for (std::size_t i = 0; i < kNpyMagic.size(); ++i) {
        if (bytes[i] != kNpyMagic[i]) parser.fail("bad magic byte " + std::to_string(i));
    }
    const unsigned major = bytes[6];
    const unsigned minor = bytes[7];
    std::uint64_t headerLength = 0;
    std::uint64_t headerStart = 0;
    if (major == 1) {
        headerLength = std::uint64_t{bytes[8]} | (std::uint64_t{bytes[9]} << 8);
        headerStart = 10;
    } else if (major == 2 || major == 3) {
        if (bytes.size() < 12) parser.fail("truncated v2 header");
        // Versions 2 and 3 store a four-byte little-endian header length, so the header text
        // starts after twelve bytes.
        headerLength = std::uint64_t{bytes[8]} | (std::uint64_t{bytes[9]} << 8) |
                       (std::uint64_t{bytes[10]} << 16) | (std::uint64_t{bytes[11]} << 24);
        headerStart = 12;
    } else {
        parser.fail("unsupported NPY version " + std::to_string(major) + "." +
                    std::to_string(minor));
    }
    // 64-bit sums: a four-byte length near its maximum must not wrap past the file's end.
    const std::uint64_t headerEnd = headerStart + headerLength;
    if (bytes.size() < headerEnd) parser.fail("header out of range");
    const auto headerBytes = bytes.subspan(headerStart, headerLength);
    // Header bytes at or above 0x80 are refused before parsing, so the text search sees ASCII
    // only.
    if (std::any_of(headerBytes.begin(), headerBytes.end(),
                    [](std::uint8_t b) { return b >= 0x80; }))
        parser.fail("non-ASCII header");
    const NpyHeader header = parser.header(
        std::string_view(reinterpret_cast<const char*>(headerBytes.data()), headerBytes.size()));
    if (header.fortranOrder) parser.fail("Fortran-order arrays are not supported");

    // Refused before the size check: a product of negative entries could match a real payload
    // (-2 by -3 reads as 6 elements), and a wrapped product any payload at all.
    std::int64_t elements = 1;
    for (const std::int64_t dimension : header.shape) {
        if (dimension < 0) parser.fail("negative dimension in shape");
        // A zero dimension gives zero elements and then requires an empty payload.
        if (__builtin_mul_overflow(elements, dimension, &elements)) parser.fail("shape too large");
    }
    std::int64_t byteCount = 0;
    if (__builtin_mul_overflow(elements, std::int64_t{byteWidth(header.dtype)}, &byteCount))
        parser.fail("shape too large");
    // headerEnd was checked against the size above, so this subtraction cannot wrap.
    const std::uint64_t payload = bytes.size() - headerEnd;
    // The match must be exact, so trailing bytes are refused too. Shape [2, 3] as float16 needs
    // exactly 12 bytes after the header.
    if (payload != static_cast<std::uint64_t>(byteCount)) {
        parser.fail("payload size mismatch (expected " + std::to_string(byteCount) + ", file has " +
                    std::to_string(payload) + ")");
    }

    Array array;
    array.shape = header.shape;
    array.dtype = header.dtype;
    const auto count = static_cast<std::size_t>(elements);
    array.data.resize(count);
    const std::uint8_t* in = bytes.data() + headerEnd;
    switch (header.dtype) {
        case DType::float32:
            // An empty array skips memcpy, since its data pointer may then be null.
            if (count > 0) std::memcpy(array.data.data(), in, count * sizeof(float));
            break;
        case DType::float16:
            convertNpyBlocks<std::uint16_t>(
                in, count, array.data.data(),
                [](std::span<const std::uint16_t> halves, std::span<float> floats) {
                    platform::accel::convertHalfToFloat(halves, floats);
                });
            break;
        case DType::int32:
            convertNpyBlocks<std::int32_t>(
                in, count, array.data.data(),
                [](std::span<const std::int32_t> ints, std::span<float> floats) {
                    // Each int32 becomes the nearest float, so values beyond 2^24 in magnitude may
                    // lose low bits.
                    std::transform(ints.begin(), ints.end(), floats.begin(),
                                   [](std::int32_t v) { return static_cast<float>(v); });
                });
            break;
    }
    return array;
}

}  // namespace sonaveil
