/*
 * Tests for MLArrayCache, which keeps returned arrays in lists keyed by shape and data type.
 * getArray hands back the most recently returned array first, zero-filled, and allocates a new one
 * when the list is empty. The total cap of 100 is shared evenly by the keys present. returnArray
 * drops an array once its key's share is full, and prewarm fills each key with at most five arrays
 * within that share.
 */
#include "sonaveil/foundation/MLArrayCache.hpp"

#include <gtest/gtest.h>

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;
using sonaveil::MLArrayCache;

namespace {
constexpr auto f32 = MultiArrayDataType::float32;
}

TEST(MLArrayCacheTest, ArraysComeBackLastInFirstOutAndZeroed) {
    MLArrayCache cache;
    MultiArray a = cache.getArray({1, 240000}, f32);
    MultiArray b = cache.getArray({1, 240000}, f32);
    // Writes a non-zero value into each array so that the zeroing on reuse can be observed below.
    a.setValue(5, 3);
    b.setValue(7, 4);
    cache.returnArray(a);
    cache.returnArray(b);
    EXPECT_EQ(cache.cachedCount({1, 240000}, f32), 2u);
    MultiArray first = cache.getArray({1, 240000}, f32);
    MultiArray second = cache.getArray({1, 240000}, f32);
    // b was returned last, so it comes out first.
    EXPECT_TRUE(first.isSameArray(b));
    EXPECT_TRUE(second.isSameArray(a));
    EXPECT_EQ(first[7], 0);
    EXPECT_EQ(second[5], 0);
    MultiArray third = cache.getArray({1, 240000}, f32);
    // Both cached arrays are taken, so a third request allocates a fresh one.
    EXPECT_FALSE(third.isSameArray(a) || third.isSameArray(b));
    EXPECT_EQ(cache.keyCount(), 1u);  // the emptied list stays under its key
    EXPECT_EQ(cache.cachedCount({1, 240000}, MultiArrayDataType::int32), 0u);
}

TEST(MLArrayCacheTest, ReturnsBeyondTheKeysShareAreDropped) {
    MLArrayCache cache;
    cache.returnArray(MultiArray({2}, f32));
    EXPECT_EQ(cache.cachedCount({2}, f32), 1u);  // empty cache: quota 100

    MLArrayCache three;
    three.prewarm({{{1}, f32}, {{2}, f32}});
    for (int k = 0; k < 40; ++k) three.returnArray(MultiArray({3}, f32));
    // After the third key appears, each key's share is 100 / 3 = 33 by integer division, so 7 of
    // the 40 returns are dropped.
    EXPECT_EQ(three.cachedCount({3}, f32), 33u);  // 100 / 3 keys

    MLArrayCache crowded;
    std::vector<std::pair<Shape, MultiArrayDataType>> shapes;
    for (int k = 1; k <= 101; ++k) shapes.push_back({{k}, f32});
    crowded.prewarm(shapes);
    crowded.returnArray(MultiArray({1}, f32));
    // With 101 keys the share is 100 / 101 = 0, so any return is dropped.
    EXPECT_EQ(crowded.cachedCount({1}, f32), 0u);
}

TEST(MLArrayCacheTest, PrewarmSharesUpToFivePerShape) {
    struct Case {
        int shapes;
        std::size_t perShape;
    };
    // Prewarmed arrays per shape are the smaller of five and 100 / shapes. That gives 5 for 3
    // shapes, 100 / 30 = 3 for 30 shapes and 0 for 101 shapes, where the keys still exist empty.
    for (const auto& c : {Case{3, 5}, Case{30, 3}, Case{101, 0}}) {
        MLArrayCache cache;
        std::vector<std::pair<Shape, MultiArrayDataType>> shapes;
        for (int k = 1; k <= c.shapes; ++k) shapes.push_back({{k, 80}, f32});
        cache.prewarm(shapes);
        EXPECT_EQ(cache.keyCount(), static_cast<std::size_t>(c.shapes));
        EXPECT_EQ(cache.cachedCount({1, 80}, f32), c.perShape) << c.shapes;
        EXPECT_EQ(cache.cachedCount({static_cast<std::int64_t>(c.shapes), 80}, f32), c.perShape);
    }
    MLArrayCache cache;
    cache.prewarm({{{4}, f32}, {{-1}, f32}});  // an impossible shape is skipped
    EXPECT_EQ(cache.keyCount(), 1u);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
    // shared() returns one process-wide instance with the default cap of 100.
    EXPECT_EQ(&MLArrayCache::shared(), &MLArrayCache::shared());
    EXPECT_EQ(MLArrayCache::shared().maxCacheSize(), 100);
}
