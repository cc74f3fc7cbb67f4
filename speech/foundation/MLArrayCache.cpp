/*
 * Pools reusable MultiArray buffers in one process-wide instance, keyed by shape plus data type
 * and guarded by a single mutex. getArray pops a pooled array for the key, or allocates a new
 * aligned one when none is pooled. returnArray zeroes an array and pushes it back, unless its key
 * already holds its share of maxCacheSize_. prewarm fills keys ahead of use, and clear,
 * cachedCount and keyCount manage and inspect the pool.
 */
#include "sonaveil/foundation/MLArrayCache.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "sonaveil/foundation/ANEMemoryUtils.hpp"

namespace sonaveil {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

namespace {
// Mixes value into seed in place; the result depends on call order, so the key hash always feeds
// the rank first, then each dimension, then the data type.
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// A contiguous array is cleared with one memset of count times the element byte size; a strided
// one falls back to setValue per element, which follows the strides.
void zero(const MultiArray& array) {
    if (array.isContiguous()) {
        std::memset(array.dataPointer(), 0,
                    static_cast<std::size_t>(array.count()) *
                        ANEMemoryUtils::elementSize(array.dataType()));
        return;
    }
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}
}  // namespace

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    std::size_t seed = 0;
    combine(seed, key.shape.size());
    for (auto d : key.shape) combine(seed, std::hash<std::int64_t>{}(d));
    combine(seed, static_cast<std::size_t>(platform::ml::toRawValue(key.dataType)));
    return seed;
}

MLArrayCache& MLArrayCache::shared() {
    static MLArrayCache instance;
    return instance;
}

// Hands out the most recently returned array for this key; the lock is released before a miss
// allocates, so other threads can use the cache meanwhile.
MultiArray MLArrayCache::getArray(const Shape& shape, MultiArrayDataType dataType) {
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(CacheKey{shape, dataType});
        if (it != cache_.end() && !it->second.empty()) {
            MultiArray array = it->second.back();
            it->second.pop_back();
            return array;
        }
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const MultiArray& array) {
    std::lock_guard lock(mutex_);
    CacheKey key{array.shape(), array.dataType()};
    auto it = cache_.find(key);
    const std::size_t current = it == cache_.end() ? 0 : it->second.size();
    const std::size_t keys = cache_.size();
    // Each key may hold maxCacheSize_ divided by the number of keys present: with 12 and 3 keys
    // the quota is 4, an empty cache allows all 12, and more than 12 keys give 0, so the array is
    // dropped.
    const std::size_t quota =
        keys > static_cast<std::size_t>(maxCacheSize_)
            ? 0
            : static_cast<std::size_t>(maxCacheSize_) / std::max<std::size_t>(1, keys);
    if (current >= quota) return;
    zero(array);
    cache_[std::move(key)].push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<Shape, MultiArrayDataType>>& shapes) {
    const std::size_t n = shapes.size();
    if (n == 0) return;
    // Up to 5 arrays per shape, fewer when maxCacheSize_ split over the shapes is smaller: 8 over
    // 3 shapes gives 2 each. Allocation happens outside the lock, and insert_or_assign then
    // replaces whatever the key held.
    const std::size_t perShape =
        std::min<std::size_t>(5, n > static_cast<std::size_t>(maxCacheSize_)
                                     ? 0
                                     : static_cast<std::size_t>(maxCacheSize_) / n);
    for (const auto& [shape, dataType] : shapes) {
        std::vector<MultiArray> arrays;
        try {
            for (std::size_t k = 0; k < perShape; ++k) {
                arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
            }
        } catch (const std::exception&) {
            continue;  // a shape that cannot be allocated is skipped; its entry stays as it was
        }
        std::lock_guard lock(mutex_);
        cache_.insert_or_assign(CacheKey{shape, dataType}, std::move(arrays));
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::cachedCount(const Shape& shape, MultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

}  // namespace sonaveil
