// NumPy array files: every refusal in the order the checks run, the accepted versions and
// element types, and reading from disk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sonaveil/tts/frontend/NpyReader.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::npy_reader_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a NumPy file image in memory: the six-byte magic, the major and minor version bytes, the
// little-endian header length, the header text and then the payload. Nothing is padded or aligned,
// so each test controls every offset exactly. For example, npy(2, "{}") is 8 + 4 + 2 = 14 bytes
// long.
Bytes npy(int major, const std::string& header, const Bytes& payload = {}, int minor = 0) {
    Bytes out{0x93,
              'N',
              'U',
              'M',
              'P',
              'Y',
              static_cast<std::uint8_t>(major),
              static_cast<std::uint8_t>(minor)};
    const auto length = static_cast<std::uint32_t>(header.size());
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    // Major version 1 stores the header length in two bytes and every other major in four. This is
    // why the 4.1 case and the v2 cases carry four length bytes.
    if (major != 1) {
        out.push_back(static_cast<std::uint8_t>(length >> 16));
        out.push_back(static_cast<std::uint8_t>(length >> 24));
    }
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Writes the header keys in the order descr, fortran_order, shape, with Python True/False and a
// trailing ", }". The refusal cases that need another key order or a missing key write their
// header text by hand instead.
std::string header(const std::string& descr, const std::string& shape, bool fortran = false) {
    return "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
           ", 'shape': " + shape + ", }";
}

// Copies the values' in-memory bytes, so the payload is in host byte order. The '<' dtypes in
// these tests therefore match only on a little-endian host.
template <typename T>
Bytes payloadOf(const std::vector<T>& values) {
    Bytes out(values.size() * sizeof(T));
    // memcpy is skipped for an empty vector, because data() may then be null, and passing null to
    // memcpy is undefined even with a zero size.
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Parses under the name "t.npy" and returns the refusal reason after checking that the error
// carries that name. It returns "(accepted)" when nothing is thrown, so an accepted file shows up
// as a mismatched string. Exceptions other than MagpieError escape and fail the test.
std::string reasonOf(const Bytes& bytes) {
    try {
        NpyReader::parse(bytes, "t.npy");
    } catch (const MagpieError& e) {
        EXPECT_EQ(e.name(), "t.npy");
        return e.reason();
    }
    return "(accepted)";
}

// Each case passes every earlier check and trips exactly the one it names. Nine bytes are refused
// before the magic is read, yet the eleven-byte case gets past the size check and fails on the
// missing fourth v2 length byte. '>f4' and '<f8' are refused as dtypes before the Fortran flag is
// looked at. The (2, 3) half-float case expects 6 × 2 = 12 payload bytes.
TEST(NpyReaderTest, RefusalsReportTheFirstFaultInCheckOrder) {
    const Bytes six = payloadOf(std::vector<float>(6, 1.0f));
    Bytes badMagic = npy(1, header("<f4", "(1,)"), payloadOf(std::vector<float>{1}));
    // Index 4 lies inside the magic, and the reason names that byte index.
    badMagic[4] = 'X';
    Bytes hugeHeader = npy(2, "{}");
    // Bytes 8 to 11 are the v2 length field, so the header claims 0xFFFFFFFF bytes in a 14-byte
    // file. This must be reported as out of range, not wrap or read past the end.
    hugeHeader[8] = hugeHeader[9] = hugeHeader[10] = hugeHeader[11] = 0xFF;
    // The shape cases trace as follows: 2^62 × 4 elements overflows a 64-bit count, and 2^61
    // float32 elements need 2^63 bytes. (-2, -3) has a product of 6 that would match the six-float
    // payload, so the sign must be checked per dimension.
    const struct {
        Bytes bytes;
        std::string reason;
    } cases[] = {
        {Bytes(9, 0x93), "file too small"},
        {badMagic, "bad magic byte 4"},
        {npy(4, "{}", {}, 1), "unsupported NPY version 4.1"},
        {Bytes{0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0, 0, 0}, "truncated v2 header"},
        {hugeHeader, "header out of range"},
        {npy(1, "{'descr': '\xC3\xA9'}"), "non-ASCII header"},
        {npy(1, "{'fortran_order': False, 'shape': (1,)}"), "missing header key 'descr'"},
        {npy(1, "{'descr': <f4}"), "missing value for 'descr'"},
        {npy(1, "{'descr': '<f4}"), "unterminated value for 'descr'"},
        {npy(1, "{'descr': '<f4', 'shape': (1,)}"), "missing header key 'fortran_order'"},
        {npy(1, "{'descr': '<f4', 'fortran_order': 0, 'shape': (1,)}"),
         "missing bool value for 'fortran_order'"},
        {npy(1, "{'descr': '<f4', 'fortran_order': False}"), "missing 'shape' key"},
        {npy(1, "{'descr': '<f4', 'fortran_order': False, 'shape': 1}"), "missing '(' in shape"},
        {npy(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (1,}"), "missing ')' in shape"},
        {npy(1, header("<f4", "()")), "could not parse shape ''"},
        {npy(1, header(">f4", "(1,)")), "unsupported dtype '>f4'"},
        {npy(1, header("<f8", "(1,)", true)), "unsupported dtype '<f8'"},
        {npy(1, header("<f4", "(1,)", true), payloadOf(std::vector<float>{1})),
         "Fortran-order arrays are not supported"},
        {npy(1, header("<f4", "(-2, -3)"), six), "negative dimension in shape"},
        {npy(1, header("<f4", "(4611686018427387904, 4)")), "shape too large"},
        {npy(1, header("<f4", "(2305843009213693952,)")), "shape too large"},
        {npy(1, header("<f4", "(2,)"), Bytes(9, 0)),
         "payload size mismatch (expected 8, file has 9)"},
        {npy(1, header("<f2", "(2, 3)"), Bytes(11, 0)),
         "payload size mismatch (expected 12, file has 11)"},
    };
    // The table runs in check order, so reordering the checks in the reader shows up here as
    // changed reasons.
    for (const auto& c : cases) EXPECT_EQ(reasonOf(c.bytes), c.reason);
}

TEST(NpyReaderTest, VersionsTypesAndShapesAreReadAsFloats) {
    const std::vector<float> values{1.5f, -2.0f, 0.25f, 3.0f, 4.0f, -0.0f};
    // Versions 1, 2 and 3 and the byte-order marks '<', '|' and '=' are all accepted as float32.
    for (const int major : {1, 2, 3}) {
        for (const char* descr : {"<f4", "|f4", "=f4"}) {
            const auto array =
                NpyReader::parse(npy(major, header(descr, "(2, 3)"), payloadOf(values)), "a");
            EXPECT_EQ(array.shape, (std::vector<std::int64_t>{2, 3}));
            EXPECT_EQ(array.dtype, NpyReader::DType::float32);
            EXPECT_EQ(array.data, values);
            EXPECT_EQ(array.count(), 6u);
        }
    }
    // Pieces that are not integers are skipped.
    EXPECT_EQ(NpyReader::parse(npy(1, header("<f4", "(2, x, 3)"), payloadOf(values)), "a").shape,
              (std::vector<std::int64_t>{2, 3}));
    // The trailing comma in "(1,)" yields one dimension and no empty extra one.
    EXPECT_EQ(NpyReader::parse(npy(1, header("<f4", "(1,)"), payloadOf(std::vector<float>{7})), "a")
                  .shape,
              (std::vector<std::int64_t>{1}));

    const auto ints = NpyReader::parse(
        npy(1, header("<i4", "(3,)"), payloadOf(std::vector<std::int32_t>{-7, 16777217, 0})), "i");
    EXPECT_EQ(ints.dtype, NpyReader::DType::int32);
    // Int32 values are widened to float: 16777217 is 2^24 + 1, which float cannot hold, so it
    // rounds to 16777216.
    EXPECT_EQ(ints.data, (std::vector<float>{-7.0f, 16777216.0f, 0.0f}));
    // The widths match the payload sizes used above: 2 bytes for each half float and 4 for each
    // int32.
    EXPECT_EQ(NpyReader::byteWidth(NpyReader::DType::float16), 2);
    EXPECT_EQ(NpyReader::byteWidth(NpyReader::DType::int32), 4);
}

TEST(NpyReaderTest, HalfFloatsWidenExactlyWithSubnormalsInfinitiesAndNaN) {
    const std::vector<std::uint16_t> halves{0x3C00, 0xC000, 0x0001, 0x03FF, 0x7C00, 0xFC00, 0x7E00};
    // An odd header length puts the payload at an odd offset.
    const std::string text = header("<f2", "(7,)") + " ";
    // The version 2 prefix is 12 bytes, and the odd header length makes the payload start at an
    // odd byte. The reader must therefore not depend on aligned loads.
    const auto array = NpyReader::parse(npy(2, text, payloadOf(halves)), "h");
    ASSERT_EQ(array.count(), 7u);
    EXPECT_EQ(array.dtype, NpyReader::DType::float16);
    EXPECT_EQ(array.data[0], 1.0f);
    EXPECT_EQ(array.data[1], -2.0f);
    // 0x0001 is the smallest half subnormal, 2^-24, and 0x03FF is the largest, 1023 × 2^-24. Both
    // widen exactly.
    EXPECT_EQ(array.data[2], std::ldexp(1.0f, -24));
    EXPECT_EQ(array.data[3], 1023.0f * std::ldexp(1.0f, -24));
    EXPECT_EQ(array.data[4], std::numeric_limits<float>::infinity());
    EXPECT_EQ(array.data[5], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(array.data[6]));
}

TEST(NpyReaderTest, VersionOneWithAHundredEighteenByteHeaderHasItsPayloadAtByte128) {
    std::string text = header("<f4", "(1,)");
    // 117 padded characters plus the newline give 118 header bytes. With the 10-byte version 1
    // prefix, the payload starts at 128, and 4 more bytes make the total 132.
    text.append(117 - text.size(), ' ');
    text += '\n';
    const Bytes bytes = npy(1, text, payloadOf(std::vector<float>{42.0f}));
    ASSERT_EQ(bytes.size(), 132u);
    EXPECT_EQ(NpyReader::parse(bytes, "a").data, (std::vector<float>{42.0f}));
}

// The shapes must match dimension by dimension: [768] and [1, 768] hold the same number of
// elements but are still different. The message prints both shapes as bracketed lists after the
// given file name.
TEST(NpyReaderTest, RequireShapeComparesEveryDimension) {
    const auto array = NpyReader::parse(
        npy(1, header("<f4", "(768,)"), payloadOf(std::vector<float>(768, 0.0f))), "a");
    EXPECT_NO_THROW(array.requireShape({768}, "speaker.npy"));
    try {
        array.requireShape({1, 768}, "speaker.npy");
        FAIL() << "accepted another shape";
    } catch (const MagpieError& e) {
        EXPECT_STREQ(e.what(),
                     "Invalid .npy file at speaker.npy: expected shape [1, 768], got [768]");
    }
}

// read reports errors under the file name only ("bad.npy"), not the full path. Five bytes are too
// small. A directory or a missing path raises std::system_error rather than MagpieError.
TEST(NpyReaderTest, ReadsRegularFilesUnderTheirFileName) {
    testsupport::TempDir dir;
    const auto good = npy(1, header("<f4", "(2,)"), payloadOf(std::vector<float>{1, 2}));
    ttstest::writeText(dir.path() / "good.npy", std::string(good.begin(), good.end()));
    EXPECT_EQ(NpyReader::read(dir.path() / "good.npy").data, (std::vector<float>{1, 2}));
    ttstest::writeText(dir.path() / "bad.npy", "NUMPY");
    try {
        NpyReader::read(dir.path() / "bad.npy");
        FAIL() << "accepted a bad file";
    } catch (const MagpieError& e) {
        EXPECT_STREQ(e.what(), "Invalid .npy file at bad.npy: file too small");
    }
    EXPECT_THROW(NpyReader::read(dir.path()), std::system_error);
    EXPECT_THROW(NpyReader::read(dir.path() / "missing.npy"), std::system_error);
}

}  // namespace
}  // namespace sonaveil::npy_reader_test
