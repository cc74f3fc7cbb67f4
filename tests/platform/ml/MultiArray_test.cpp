/*
 * Tests of MultiArray covering data-type codes and sizes, dense owned storage, strided caller
 * memory, views, copies and the errors each rejects. Every error case goes through kindOf, which
 * runs a body and returns the kind of MLError it throws, failing the test when nothing is thrown.
 * The caller-memory tests count deleter calls to check that memory is released exactly once, after
 * the last array or view sharing it goes away, and also when construction is rejected.
 */
#include "ml/MultiArray.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ml/MLError.hpp"

using namespace platform::ml;

namespace {

MLError::Kind kindOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const MLError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no MLError thrown";
    // The test has already failed here, so the kind returned is only a placeholder to satisfy the
    // signature.
    return MLError::Kind::invalidInput;
}

}  // namespace

TEST(MultiArrayTest, DataTypesCarryThePlatformRawValuesAndSizes) {
    struct Case {
        MultiArrayDataType type;
        std::int32_t raw;
        std::size_t size;
    };
    for (const auto& c :
         {Case{MultiArrayDataType::float32, 65568, 4}, Case{MultiArrayDataType::float16, 65552, 2},
          Case{MultiArrayDataType::float64, 65600, 8},
          Case{MultiArrayDataType::int32, 131104, 4}}) {
        EXPECT_EQ(toRawValue(c.type), c.raw);
        EXPECT_EQ(dataTypeFromRawValue(c.raw), c.type);
        EXPECT_EQ(elementSize(c.type), c.size);
    }
    EXPECT_FALSE(dataTypeFromRawValue(65536).has_value());
}

TEST(MultiArrayTest, OwnedArraysAreDenseAlignedAndZeroed) {
    MultiArray a({2, 3, 5}, MultiArrayDataType::float16);
    // Dense strides are products of the later dimensions: 3*5 = 15, then 5, then 1, and the count
    // is 2*3*5 = 30.
    EXPECT_EQ(a.strides(), (Shape{15, 5, 1}));
    EXPECT_EQ(a.count(), 30);
    EXPECT_TRUE(a.isContiguous());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
    for (std::int64_t i = 0; i < a.count(); ++i) EXPECT_EQ(a[i], 0.0);
}

TEST(MultiArrayTest, LinearIndexFollowsStridesOfPaddedMemory) {
    // Rows of 3 elements padded to 4: the padding must never be read or written.
    std::vector<float> memory(8, -1.0f);
    // With row stride 4 and 3 columns, element (1,2) sits at 1*4+2 = 6, which is where linear
    // index 5 lands.
    MultiArray a(memory.data(), {2, 3}, MultiArrayDataType::float32, {4, 1});
    EXPECT_FALSE(a.isContiguous());
    for (std::int64_t i = 0; i < 6; ++i) a.setValue(i, static_cast<double>(i));
    EXPECT_EQ(memory, (std::vector<float>{0, 1, 2, -1, 3, 4, 5, -1}));
    const std::int64_t index[] = {1, 2};
    EXPECT_EQ(a.value(index), 5.0);
    // Linear index 6 equals the count of 6, one past the last element.
    EXPECT_EQ(kindOf([&] { a.value(6); }), MLError::Kind::indexOutOfRange);
    const std::int64_t outside[] = {0, 3};
    // Column 3 is outside the 3-wide second dimension even though its offset 0*4+3 lies inside the
    // buffer, so the index is checked per dimension.
    EXPECT_EQ(kindOf([&] { a.value(outside); }), MLError::Kind::indexOutOfRange);
}

TEST(MultiArrayTest, FirstValuesAsFloatsFollowTypeAndStrides) {
    std::vector<Float16> padded = {0, 1, 2, -1, 3, 4, 5, -1};
    const MultiArray halves(padded.data(), {2, 3}, MultiArrayDataType::float16, {4, 1});
    // floatValues(n) takes the first n elements in linear order through the strides, so the -1
    // padding halves are skipped.
    EXPECT_EQ(halves.floatValues(5), (std::vector<float>{0, 1, 2, 3, 4}));
    MultiArray dense({1, 3}, MultiArrayDataType::float32);
    dense.setValue(2, 7.5);
    EXPECT_EQ(dense.floatValues(3), (std::vector<float>{0, 0, 7.5f}));
    // Seven values are asked of a 6-element array.
    EXPECT_EQ(kindOf([&] { halves.floatValues(7); }), MLError::Kind::indexOutOfRange);
}

TEST(MultiArrayTest, CallerMemoryIsFreedOnceAfterTheLastHandleAndView) {
    int freed = 0;
    void* memory = std::aligned_alloc(64, 256);
    {
        MultiArray a(memory, {4, 4}, MultiArrayDataType::float32, {16, 1}, [&](void* p) {
            ++freed;
            std::free(p);
        });
        // Offset 16 with 4 elements of stride 1 is the second padded row; the view shares a's
        // memory.
        MultiArray view = MultiArray::view(a, 16, {4}, {1});
        { MultiArray copy = a; }
        // By now the copy has dropped its reference and reassigning a drops another, so only the
        // view keeps the memory alive.
        a = MultiArray({1}, MultiArrayDataType::float32);
        EXPECT_EQ(freed, 0);  // the view still holds the memory
        view.setValue(3, 1.0);
    }
    EXPECT_EQ(freed, 1);
}

TEST(MultiArrayTest, RejectedLayoutsFailAndStillFreeTheMemory) {
    struct Case {
        Shape shape;
        Shape strides;
    };
    // Strides whose rank differs from the shape, a negative dimension, a negative stride, and 2^40
    // * 2^40 = 2^80 elements, which overflows 64-bit counts.
    for (const auto& c : {Case{{2, 3}, {3}}, Case{{2, -3}, {3, 1}}, Case{{2, 3}, {-3, 1}},
                          Case{{1LL << 40, 1LL << 40}, {1LL << 40, 1}}}) {
        int freed = 0;
        float storage[8];
        EXPECT_EQ(kindOf([&] {
                      MultiArray(storage, c.shape, MultiArrayDataType::float32, c.strides,
                                 [&](void*) { ++freed; });
                  }),
                  MLError::Kind::invalidInput)
            << describeShape(c.shape);
        // The deleter runs even though the constructor throws, so the caller must not free the
        // memory itself.
        EXPECT_EQ(freed, 1);
    }
}

TEST(MultiArrayTest, ViewsMustStayInsideTheirSourceCountingStrides) {
    MultiArray source({100}, MultiArrayDataType::float32);
    // 40 + 60 ends exactly at element 100; starting at 41 would need element 101.
    EXPECT_NO_THROW(MultiArray::view(source, 40, {60}, {1}));
    EXPECT_EQ(kindOf([&] { MultiArray::view(source, 41, {60}, {1}); }),
              MLError::Kind::indexOutOfRange);
    // 3 rows of 17 take 51 elements densely, but padded rows of 32 reach element 81.
    EXPECT_NO_THROW(MultiArray::view(source, 0, {3, 17}, {17, 1}));
    // The last element sits at 20 + 2*32 + 16 = 100, one past the source's 100 elements.
    EXPECT_EQ(kindOf([&] {
                  MultiArray::view(source, 20, {3, 17}, {32, 1});
              }),
              MLError::Kind::indexOutOfRange);
    EXPECT_EQ(kindOf([&] { MultiArray::view(source, -1, {1}, {1}); }),
              MLError::Kind::indexOutOfRange);
}

TEST(MultiArrayTest, CopyConvertsTypesAndHonoursBothLayouts) {
    std::vector<float> src = {1, 2, 3, 99, 4, 5, 6, 99};
    MultiArray from(src.data(), {2, 3}, MultiArrayDataType::float32, {4, 1});
    struct Case {
        MultiArrayDataType type;
        Shape strides;
    };
    for (const auto& c :
         {Case{MultiArrayDataType::float16, {16, 1}}, Case{MultiArrayDataType::int32, {3, 1}},
          Case{MultiArrayDataType::float64, {1, 2}}, Case{MultiArrayDataType::float32, {3, 1}}}) {
        // 64 doubles give room for every layout below, including the stride-16 rows, and -7 marks
        // bytes never written.
        std::vector<double> memory(64, -7);
        MultiArray to(memory.data(), {2, 3}, c.type, c.strides);
        MultiArray::copy(from, to);
        // Both sides are read by linear index through their own strides, so the padding in from
        // and the column-major {1, 2} layout in to do not affect the comparison; small integers
        // convert exactly to each type.
        for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(to[i], from[i]) << dataTypeName(c.type);
    }
    MultiArray wrong({3, 2}, MultiArrayDataType::float32);
    // {3, 2} has the same 6 elements as {2, 3}, but copy compares shapes, not counts.
    EXPECT_EQ(kindOf([&] { MultiArray::copy(from, wrong); }), MLError::Kind::shapeMismatch);
}

TEST(MultiArrayTest, CopyBetweenOverlappingLayoutsOfOneMemory) {
    MultiArray base({2, 2}, MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < 4; ++i) base.setValue(i, static_cast<double>(i + 1));
    // Strides {1, 2} read base by columns: view (0,1) is base[2] = 3 and view (1,0) is base[1] =
    // 2.
    MultiArray transposed = MultiArray::view(base, 0, {2, 2}, {1, 2});
    // The expected 1, 3, 2, 4 needs copy to act as if every source value were read before any
    // write; writing base[1] = 3 first would make view (1,0) read 3 instead of 2.
    MultiArray::copy(transposed, base);  // in-place transpose
    EXPECT_EQ(base[0], 1);
    EXPECT_EQ(base[1], 3);
    EXPECT_EQ(base[2], 2);
    EXPECT_EQ(base[3], 4);
}
