// Every element type a program declares, converted by cast, and every blob type of the weight
// file read back with its packing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ModelTestSupport.hpp"
#include "ml/MLError.hpp"

using namespace platform::ml;
using platform::ml::testing::ModelWriter;

namespace {

// A cast test row. The fp32 input values are cast to from, then from that type to to, and the
// result must equal expected.
struct CastCase {
    std::string label;
    std::string from;  // x (fp32) is cast to this first
    std::vector<double> values;
    std::string to;
    std::vector<double> expected;
};

}  // namespace

TEST(ElementTypesTest, CastConvertsBetweenEveryTypeRoundingAndSaturating) {
    // bf16 keeps 7 fraction bits, so near 1 its steps are 2^-7 apart. 1 + 2^-8 lies exactly
    // between 1 and 1 + 2^-7, and ties to even round it down to 1.0.
    const double bfTie = 1.0 + std::ldexp(1.0, -8);        // halfway between two bfloats
    // 1 + 3·2^-8 lies between 1 + 2^-7 and 1 + 4·2^-8 = 1 + 2^-6. The even neighbour is the upper
    // one, hence the expected 1 + 2^-6.
    const double bfTieUp = 1.0 + 3 * std::ldexp(1.0, -8);  // halfway, the even one above
    // Float-to-integer rows truncate toward zero and clip to the target range. So -12.5 becomes
    // -12, 127.9 becomes 127 and stays inside int8, while 300 clips to 127.
    const std::vector<CastCase> cases = {
        {"fp32 to int8 truncates", "fp32", {-1.7, 2.9}, "int8", {-1, 2}},
        {"bool to int8", "bool", {1, 0}, "int8", {1, 0}},
        {"fp32 to int8 saturates", "fp32", {300, -300, 127.9}, "int8", {127, -128, 127}},
        {"fp32 to uint8 saturates", "fp32", {300, -5, 255}, "uint8", {255, 0, 255}},
        {"fp32 to int16", "fp32", {70000, -70000, -12.5}, "int16", {32767, -32768, -12}},
        {"fp32 to uint16", "fp32", {70000, -1, 65535}, "uint16", {65535, 0, 65535}},
        {"int32 to int8 saturates", "int32", {1000, -1000, 5}, "int8", {127, -128, 5}},
        {"int16 to uint8 saturates", "int16", {-3, 200, 256}, "uint8", {0, 200, 255}},
        {"uint16 to int32 exact", "uint16", {65535, 0}, "int32", {65535, 0}},
        {"int8 to fp16", "int8", {-128, 127}, "fp16", {-128, 127}},
        {"uint8 to fp32", "uint8", {0, 255}, "fp32", {0, 255}},
        {"fp32 to bf16 ties to even",
         "fp32",
         {bfTie, bfTieUp, -2.0},
         "bf16",
         {1.0, 1.0 + std::ldexp(1.0, -6), -2.0}},
        {"bf16 to fp32", "bf16", {1.5, -0.25}, "fp32", {1.5, -0.25}},
        {"fp32 to fp16 rounds", "fp32", {0.1, 65504}, "fp16", {0.0999755859375, 65504}},
        {"fp16 to int32", "fp16", {-2.5, 3.75}, "int32", {-2, 3}},
        {"int8 to bool", "int8", {-1, 0}, "bool", {1, 0}},
        {"fp32 to int64 reads as int32", "fp32", {-7.9}, "int64", {-7}},
    };
    using W = ModelWriter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto n = static_cast<std::int64_t>(c.values.size());
        // An int64 cast target gets an int32 result type here, and its expected values are the
        // same truncated integers.
        const std::string declared = c.to == "int64" ? "int32" : c.to;
        W w;
        w.input("x", "fp32", {n});
        // The first cast gives s the source type, so each row's values must already be exact in
        // that type, such as whole numbers for the integer sources.
        w.op("s", W::type(c.from, {n}), "cast", {{"x", "x"}, {"dtype", W::str(c.from)}});
        w.op("y", W::type(declared, {n}), "cast", {{"x", "s"}, {"dtype", W::str(c.to)}});
        w.output("y");
        // Only x is fed; both casts run inside the program.
        const auto y = mltest::runOnce(w, "y", {{"x", mltest::arrayOf({n}, c.values)}});
        EXPECT_EQ(mltest::valuesOf(y), c.expected);
    }
}

TEST(ElementTypesTest, LiteralsOfEveryTypeParseAndKeepToTheirRange) {
    using W = ModelWriter;
    struct Case {
        std::string dtype;
        std::vector<double> values;
        double beyond;  // a value past the type's range; 0: none tried
    };
    // beyond sits one step outside each type: 128 for int8, -1 for uint8, -9 for int4 and 2^32 for
    // uint32. int64 and bf16 use 0, so no rejection is tried for them.
    const std::vector<Case> cases = {
        {"int8", {-128, 127}, 128},
        {"uint8", {0, 255}, -1},
        {"int16", {-32768, 32767}, 32768},
        {"uint16", {0, 65535}, 65536},
        {"uint32", {0, 7}, 4294967296.0},
        {"int64", {-5, 5}, 0},
        {"bf16", {0.5, -3}, 0},
        {"int4", {-8, 7}, -9},
        {"uint1", {0, 1}, 2},
        {"uint2", {0, 3}, 4},
        {"uint3", {0, 7}, 8},
        {"uint6", {0, 63}, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dtype);
        W w;
        w.constant("y", c.dtype, {2}, c.values);
        w.output("y");
        // Each literal must read back unchanged, including the type's extreme values.
        EXPECT_EQ(mltest::valuesOf(mltest::runOnce(w, "y")), c.values);

        // A value past the type's range is a broken file.
        if (c.beyond == 0) continue;
        // Only the second value is out of range, so any failure comes from the range check and not
        // from the first value.
        W bad;
        bad.constant("y", c.dtype, {2}, {c.values[0], c.beyond});
        bad.output("y");
        // Only MLError is caught, so any other exception ends the test as an error. A program that
        // loads without error is reported through ADD_FAILURE.
        try {
            mltest::runOnce(bad, "y");
            ADD_FAILURE() << "loaded";
        } catch (const MLError& e) {
            EXPECT_EQ(e.kind(), MLError::Kind::fileMissingOrCorrupt) << e.what();
            // The message must name the declared type, for example tensor<uint6.
            EXPECT_NE(std::string(e.what()).find("out of range for tensor<" + c.dtype),
                      std::string::npos)
                << e.what();
        }
    }
}

namespace {

// A weight row. When bytes is empty, the writer encodes expected itself. Otherwise bytes, blobType
// and paddingBits go into the file as given, and the values read back must still equal expected.
struct BlobCase {
    std::string label;
    std::string dtype;  // as the program reads it
    std::vector<double> expected;
    std::uint32_t blobType = 0;  // with bytes: a handmade blob
    std::vector<std::uint8_t> bytes;
    std::uint64_t paddingBits = 0;
};

}  // namespace

TEST(ElementTypesTest, EveryBlobTypeReadsBackWithItsPacking) {
    // Writer-encoded values pass through float, which is exact for all of them, for example
    // 16777216 = 2^24 and -2147483648 = -2^31. 16777217 has no float form, so that int32 row needs
    // a handmade blob. The fp8 rows give blob types that the program reads as fp16.
    const std::vector<BlobCase> cases = {
        {"fp16", "fp16", {0.5, -2, 65504}},
        {"fp32", "fp32", {1e-3f, -7, 3.25}},
        {"uint8", "uint8", {0, 255, 7}},
        {"int8", "int8", {-128, 127, 0}},
        {"bf16", "bf16", {1.5, -0.25, 256}},
        {"int16", "int16", {-32768, 32767, 1}},
        {"uint16", "uint16", {0, 65535, 2}},
        {"int4", "int4", {1, -2, 7, -8}},
        {"uint1", "uint1", {1, 0, 1, 1, 0, 0, 0, 1, 1}},
        {"uint2", "uint2", {3, 0, 2, 1, 3}},
        {"uint4", "uint4", {15, 0, 9}},
        {"uint3", "uint3", {5, 1, 7, 0, 6}},
        {"uint6", "uint6", {63, 1, 40, 22}},
        {"int32", "int32", {-2147483648.0, 16777216, -7}},
        {"uint32", "uint32", {0, 16777216, 9}},
        {"int32 past a float's precision",
         "int32",
         {16777217, -2147483647},
         14,
         {0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x80},
         0},
        {"int4 bytes E1 07", "int4", {1, -2, 7}, 8, {0xE1, 0x07}, 4},
        {"uint3 bytes CD 01", "uint3", {5, 1, 7}, 12, {0xCD, 0x01}, 7},
        {"uint6 bytes 7F 80 02", "uint6", {63, 1, 40}, 13, {0x7F, 0x80, 0x02}, 6},
        {"uint4 held one to a byte", "uint4", {15, 3}, 3, {0x0F, 0x03}, 0},
        {"int4 held one to a byte", "int4", {-8, 7}, 4, {0xF8, 0x07}, 0},
        {"fp8 e4m3 read as halves",
         "fp16",
         {1, -2, 0.001953125, 448},
         16,
         {0x38, 0xC0, 0x01, 0x7E},
         0},
        {"fp8 e5m2 read as halves", "fp16", {1, -2, 57344}, 17, {0x3C, 0xC0, 0x7B}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto n = static_cast<std::int64_t>(c.expected.size());
        ModelWriter w;
        if (c.bytes.empty()) {
            // The expected values are narrowed to float here. 1e-3f in the table is already a
            // float value, so it compares equal after the round trip.
            w.weight("y", c.dtype, {n}, std::vector<float>(c.expected.begin(), c.expected.end()));
        } else {
            w.rawWeight("y", c.dtype, {n}, c.blobType, c.bytes, c.paddingBits);
        }
        w.output("y");
        const auto y = mltest::runOnce(w, "y");
        // ASSERT_EQ ends the whole test function, not just this row, when the count differs.
        ASSERT_EQ(y.count(), n);
        EXPECT_EQ(mltest::valuesOf(y), c.expected);
    }
    // The writer packs as the blob storage does.
    std::uint32_t type = 0;
    std::uint64_t padding = 0;
    // encode returns the bytes and sets type and padding through its reference arguments. int4
    // holds 3 × 4 = 12 bits in 2 bytes, leaving 16 - 12 = 4 padding bits.
    EXPECT_EQ(ModelWriter::encode("int4", {1, -2, 7}, type, padding),
              (std::vector<std::uint8_t>{0xE1, 0x07}));
    EXPECT_EQ(padding, 4u);
    // uint3 holds 3 × 3 = 9 bits, again in 2 bytes, so 7 padding bits, matching the handmade uint3
    // row above.
    EXPECT_EQ(ModelWriter::encode("uint3", {5, 1, 7}, type, padding),
              (std::vector<std::uint8_t>{0xCD, 0x01}));
    EXPECT_EQ(padding, 7u);
}

// Each row writes a raw blob whose bytes, padding or blob type disagree with the declared tensor.
// Loading must fail with the row's kind and a message containing its fragment.
TEST(ElementTypesTest, HostileBlobsFailNamingWhatIsWrong) {
    struct Case {
        std::string label;
        std::string dtype;
        std::int64_t count;
        std::uint32_t blobType;
        std::vector<std::uint8_t> bytes;
        std::uint64_t paddingBits;
        MLError::Kind kind;
        std::string message;
    };
    using K = MLError::Kind;
    // Three int4 values need 12 bits, rounded up to 2 bytes, but only 1 byte is given. Three uint3
    // values take 9 of 16 bits, so 7 padding bits fit and a declared 3 does not (9 + 3 = 12). Only
    // the uint32 row expects unsupportedFormat rather than a corrupt file.
    const std::vector<Case> cases = {
        {"a sub-byte blob one byte short",
         "int4",
         3,
         8,
         {0xE1},
         4,
         K::fileMissingOrCorrupt,
         "holds 1 bytes but tensor<int4, [3]> needs 2"},
        {"padding bits that do not fit the count",
         "uint3",
         3,
         12,
         {0xCD, 0x01},
         3,
         K::fileMissingOrCorrupt,
         "declares 3 padding bits"},
        {"a byte-held sub-byte value beyond its type",
         "uint2",
         2,
         3,
         {0x01, 0x04},
         0,
         K::fileMissingOrCorrupt,
         "holds 4, outside uint2"},
        {"a uint32 beyond the 32-bit integers held",
         "uint32",
         1,
         15,
         {0, 0, 0, 0x80},
         0,
         K::unsupportedFormat,
         "beyond the 32-bit integers"},
        {"a blob of another type",
         "int16",
         1,
         7,
         {0, 0},
         0,
         K::fileMissingOrCorrupt,
         "holds uint16 values but the program reads tensor<int16, [1]>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ModelWriter w;
        // rawWeight writes the bytes, blob type and padding as given, even when they disagree with
        // the dtype and count the program reads.
        w.rawWeight("y", c.dtype, {c.count}, c.blobType, c.bytes, c.paddingBits);
        w.output("y");
        // As in the literal test, a load without error is itself a failure.
        try {
            mltest::runOnce(w, "y");
            ADD_FAILURE() << "loaded";
        } catch (const MLError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
