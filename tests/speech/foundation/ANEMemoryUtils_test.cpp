/*
 * Tests ANEMemoryUtils' static helpers: strides that pad the innermost extent to a multiple of 16,
 * 64-byte-aligned zeroed allocations, zero-copy views whose bounds checks count strides, copies
 * between padded and dense layouts, and conversion to float16. kindOf lets each failure case
 * assert the exact ANEMemoryError kind.
 */
#include "sonaveil/foundation/ANEMemoryUtils.hpp"

#include <gtest/gtest.h>

#include <cstring>

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;
using sonaveil::ANEMemoryUtils;
using Kind = ANEMemoryUtils::ANEMemoryError::Kind;

namespace {
// Runs body and returns the kind of the ANEMemoryError it throws; any other exception escapes and
// fails the test. If nothing is thrown, the failure is already recorded, and allocationFailed is
// returned only so the function yields a value.
Kind kindOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ANEMemoryUtils::ANEMemoryError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no ANEMemoryError";
    return Kind::allocationFailed;
}
}  // namespace

TEST(ANEMemoryUtilsTest, StridesPadTheInnermostExtentToSixteen) {
    // For example, 17 pads to 32, and 100 pads to 112 so the outer stride is 80 × 112 = 8960. A
    // single dimension stays stride 1, 640 is already a multiple of 16, and an empty shape gives
    // empty strides.
    const std::vector<std::pair<Shape, Shape>> cases = {
        {{4, 3}, {16, 1}}, {{2, 17}, {32, 1}}, {{1, 80, 100}, {8960, 112, 1}},
        {{5}, {1}},        {{32}, {1}},        {{2, 1, 640}, {640, 640, 1}},
        {{}, {}},
    };
    for (const auto& [shape, strides] : cases) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(shape), strides)
            << platform::ml::describeShape(shape);
    }
}

TEST(ANEMemoryUtilsTest, AlignedArraysAreAlignedPaddedAndZeroed) {
    MultiArray a = ANEMemoryUtils::createAlignedArray({2, 3}, MultiArrayDataType::float32, true);
    EXPECT_EQ(a.strides(), (Shape{16, 1}));
    EXPECT_EQ(a.count(), 6);
    // The data pointer must sit on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
    unsigned char zero[128] = {};
    // [2, 3] with row stride 16 spans 32 floats, 128 bytes, and the padding is zeroed along with
    // the elements.
    EXPECT_EQ(std::memcmp(a.dataPointer(), zero, 128), 0);  // all 128 bytes are ours and zero

    MultiArray h = ANEMemoryUtils::createAlignedArray({1}, MultiArrayDataType::float16, true);
    // Even a one-element half array is checked over 64 bytes, so its buffer is at least that large
    // and fully zeroed.
    EXPECT_EQ(std::memcmp(h.dataPointer(), zero, 64), 0);
    EXPECT_EQ(kindOf([] {
                  ANEMemoryUtils::createAlignedArray({-1, 3}, MultiArrayDataType::float32);
              }),
              Kind::invalidShape);
    EXPECT_EQ(kindOf([] {
                  ANEMemoryUtils::createAlignedArray({1LL << 61, 16}, MultiArrayDataType::float32);
              }),
              Kind::allocationFailed);
}

TEST(ANEMemoryUtilsTest, ViewsShareMemoryAndStayInBoundsCountingStrides) {
    MultiArray source = ANEMemoryUtils::createAlignedArray({100}, MultiArrayDataType::float32);
    MultiArray view = ANEMemoryUtils::createZeroCopyView(source, 40, {60});
    view.setValue(0, 7);
    // A view writes through to the source: view index 0 is source index 40.
    EXPECT_EQ(source[40], 7);
    EXPECT_EQ(kindOf([&] { ANEMemoryUtils::createZeroCopyView(source, 41, {60}); }),
              Kind::invalidShape);
    // [3, 17] holds 51 elements, but its padded rows of 32 reach 81 elements.
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(source, 19, {3, 17}));
    EXPECT_EQ(kindOf([&] {
                  ANEMemoryUtils::createZeroCopyView(source, 20, {3, 17});
              }),
              Kind::invalidShape);
    // Dense strides {17, 1} shrink the reach to 49 + 2 × 17 + 16 = 99.
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(source, 49, {3, 17}, Shape{17, 1}));
    EXPECT_EQ(kindOf([&] { ANEMemoryUtils::createZeroCopyView(source, -1, {1}); }),
              Kind::invalidShape);
}

TEST(ANEMemoryUtilsTest, StridedCopyBetweenPaddedAndDenseLayouts) {
    MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MultiArrayDataType::float32);
    // setValue takes logical indices, so the padded strides {48, 16, 1} only matter to the copies
    // below.
    for (std::int64_t i = 0; i < padded.count(); ++i) padded.setValue(i, static_cast<double>(i));
    MultiArray dense({2, 3, 5}, MultiArrayDataType::float32);
    ANEMemoryUtils::stridedCopy(padded, dense);
    MultiArray again = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MultiArrayDataType::float32);
    ANEMemoryUtils::stridedCopy(dense, again);
    MultiArray same = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MultiArrayDataType::float32);
    ANEMemoryUtils::stridedCopy(again, same);  // equal strides: one block
    for (std::int64_t i = 0; i < 30; ++i) {
        EXPECT_EQ(dense[i], i);
        EXPECT_EQ(same[i], i);
    }
    MultiArray other({3, 2, 5}, MultiArrayDataType::float32);
    // Shapes [2, 3, 5] and [3, 2, 5] have the same count but different shapes, which is still
    // rejected.
    EXPECT_EQ(kindOf([&] { ANEMemoryUtils::stridedCopy(padded, other); }), Kind::invalidShape);
}

TEST(ANEMemoryUtilsTest, Float16ConversionKeepsElementsOfPaddedRows) {
    MultiArray source = ANEMemoryUtils::createAlignedArray({2, 17}, MultiArrayDataType::float32);
    // Values up to 16.5 in steps of 0.5 are exact in float16, so exact equality can be checked
    // after conversion.
    for (std::int64_t i = 0; i < source.count(); ++i)
        source.setValue(i, 0.5 * static_cast<double>(i));
    MultiArray half = ANEMemoryUtils::convertToFloat16(source);
    EXPECT_EQ(half.dataType(), MultiArrayDataType::float16);
    // The converted array keeps the padded row stride of 32.
    EXPECT_EQ(half.strides(), (Shape{32, 1}));
    for (std::int64_t i = 0; i < source.count(); ++i)
        EXPECT_EQ(half[i], 0.5 * static_cast<double>(i));
    MultiArray ints({2}, MultiArrayDataType::int32);
    EXPECT_EQ(kindOf([&] { ANEMemoryUtils::convertToFloat16(ints); }), Kind::unsupportedDataType);
}
