/*
 * Tests ANEMemoryOptimizer's keyed buffer pool, its bounds checks on zero-copy views and
 * copySamples. The pool hands out the same array for a key while shape and type stay the same, and
 * a failed allocation shows up as a DiarizerError. Eight threads asking for one key must all end
 * up with one array. copySamples is checked for offsets, clipping, zero padding and padded row
 * strides.
 */
#include "sonaveil/foundation/ANEMemoryOptimizer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "sonaveil/diarization/online/DiarizerError.hpp"

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;
using sonaveil::ANEMemoryOptimizer;
using sonaveil::DiarizerError;

TEST(ANEMemoryOptimizerTest, PoolReturnsTheSameArrayUntilShapeOrTypeChanges) {
    ANEMemoryOptimizer pool;
    MultiArray a = pool.getPooledBuffer("seg", {1, 160}, MultiArrayDataType::float32);
    a.setValue(3, 9);
    MultiArray b = pool.getPooledBuffer("seg", {1, 160}, MultiArrayDataType::float32);
    EXPECT_TRUE(b.isSameArray(a));
    // A pooled buffer is not cleared on reuse, so the 9 written through a is still there.
    EXPECT_EQ(b[3], 9);  // whatever the last user left
    MultiArray c = pool.getPooledBuffer("seg", {1, 160}, MultiArrayDataType::float16);
    EXPECT_NE(c.dataPointer(), a.dataPointer());
    // Asking for float16 under the same key replaces the entry, so a later float32 request no
    // longer returns a.
    EXPECT_FALSE(pool.getPooledBuffer("seg", {1, 160}, MultiArrayDataType::float32).isSameArray(a));

    pool.preallocateBuffer("emb", {4}, MultiArrayDataType::float32);
    MultiArray e = pool.getPooledBuffer("emb", {4}, MultiArrayDataType::float32);
    pool.clearBufferPool();
    EXPECT_FALSE(pool.getPooledBuffer("emb", {4}, MultiArrayDataType::float32).isSameArray(e));
    try {
        // The element count 2^61 × 16 = 2^65 alone is beyond int64, so the allocation must fail
        // rather than wrap around.
        pool.getPooledBuffer("huge", {1LL << 61, 16}, MultiArrayDataType::float32);
        FAIL();
    } catch (const DiarizerError& err) {
        EXPECT_EQ(err.kind(), DiarizerError::Kind::memoryAllocationFailed);
        EXPECT_STREQ(err.what(), "Failed to allocate ANE-aligned memory.");
    }
    EXPECT_NO_THROW(
        pool.getPooledBuffer("after", {2}, MultiArrayDataType::float32));  // lock released
}

TEST(ANEMemoryOptimizerTest, ConcurrentUsersOfOneKeyShareOneArray) {
    ANEMemoryOptimizer pool;
    std::vector<void*> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 100; ++k) {
                // Each thread writes only its own slot of seen, so the vector itself is never
                // written by two threads at once.
                seen[t] =
                    pool.getPooledBuffer("k", {64}, MultiArrayDataType::float32).dataPointer();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (void* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(ANEMemoryOptimizerTest, ViewsCheckCountsAndTheReachOfTheirStrides) {
    ANEMemoryOptimizer pool;
    MultiArray source({100}, MultiArrayDataType::float32);
    // Offset 40 plus 60 elements ends exactly at the source's 100.
    EXPECT_NO_THROW(pool.createZeroCopyView(source, {60}, 40));
    struct Case {
        Shape shape;
        std::int64_t offset;
    };
    // Past the count; padded rows of 32 past the memory although 3 x 17 fits the count; negative.
    for (const auto& c : {Case{{60}, 41}, Case{{3, 17}, 40}, Case{{1}, -1}}) {
        try {
            pool.createZeroCopyView(source, c.shape, c.offset);
            ADD_FAILURE() << c.offset;
        } catch (const DiarizerError& e) {
            EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
        }
    }
}

TEST(ANEMemoryOptimizerTest, CopySamplesClipsPadsAndFollowsStrides) {
    ANEMemoryOptimizer pool;
    const std::vector<float> samples = {1, 2, 3};
    MultiArray dense({10}, MultiArrayDataType::float32);
    for (int i = 0; i < 10; ++i) dense.setValue(i, -1);
    // At offset 8 only two samples fit; the third is dropped, and index 7 before the offset is
    // left untouched.
    pool.copySamples(samples, dense, 8, true);
    EXPECT_EQ(dense[7], -1);
    EXPECT_EQ(dense[8], 1);
    EXPECT_EQ(dense[9], 2);
    // With the last argument true, everything after the copied samples is zeroed, here indices 5
    // through 9.
    pool.copySamples(samples, dense, 2, true);
    EXPECT_EQ(dense[1], -1);
    EXPECT_EQ(dense[4], 3);
    EXPECT_EQ(dense[5], 0);
    EXPECT_EQ(dense[9], 0);

    MultiArray half({10}, MultiArrayDataType::float16);
    pool.copySamples(samples, half, 0, false);
    EXPECT_EQ(half[0], 0);

    // Rows of 17 padded to 32: sample 17 belongs to the second row, not the padding.
    MultiArray padded = pool.createAlignedArray({2, 17}, MultiArrayDataType::float32);
    std::vector<float> ramp(34);
    for (int i = 0; i < 34; ++i) ramp[i] = static_cast<float>(i + 1);
    pool.copySamples(ramp, padded, 0, false);
    for (int i = 0; i < 34; ++i) EXPECT_EQ(padded[i], i + 1);
    // Raw index 17 lies in the padding of row 0, since row 1 starts at raw index 32.
    EXPECT_EQ(padded.dataAs<float>()[17], 0.0f);  // padding untouched

    // Offset 11 lies past the end of a 10-element array: it throws when the last argument is
    // false, but the call with true at offset 10 does not.
    EXPECT_THROW(pool.copySamples(samples, dense, 11, false), DiarizerError);
    EXPECT_NO_THROW(pool.copySamples(samples, dense, 10, true));
    EXPECT_NO_THROW(pool.prefetch(MultiArray({0}, MultiArrayDataType::float32)));
    EXPECT_NO_THROW(pool.prefetch(dense));
}
