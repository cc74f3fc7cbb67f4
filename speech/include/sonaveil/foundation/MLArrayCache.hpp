#pragma once
// A per-shape cache of reusable aligned arrays, shared by the whole process. Each key gets an
// equal share of maxCacheSize arrays. Calls never overlap.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ml/MultiArray.hpp"

namespace sonaveil {

class MLArrayCache {
  public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        platform::ml::MultiArrayDataType dataType;
        bool operator==(const CacheKey& other) const = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const noexcept;
    };

    static MLArrayCache& shared();

    explicit MLArrayCache(int maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}
    MLArrayCache(const MLArrayCache&) = delete;
    MLArrayCache& operator=(const MLArrayCache&) = delete;

    // The last array returned for this shape and type (not cleared), else a new zeroed one.
    platform::ml::MultiArray getArray(const platform::ml::Shape& shape,
                                      platform::ml::MultiArrayDataType dataType);
    // Zeroes the array and keeps it, unless its key already holds its share.
    void returnArray(const platform::ml::MultiArray& array);
    // Replaces each key's list by min(5, 100 / n) fresh arrays (n = number of pairs).
    void prewarm(
        const std::vector<std::pair<platform::ml::Shape, platform::ml::MultiArrayDataType>>&
            shapes);
    void clear();

    int maxCacheSize() const noexcept { return maxCacheSize_; }
    // How many arrays the key holds, and how many keys there are (empty lists count).
    std::size_t cachedCount(const platform::ml::Shape& shape,
                            platform::ml::MultiArrayDataType dataType) const;
    std::size_t keyCount() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<platform::ml::MultiArray>, CacheKeyHash> cache_;
    int maxCacheSize_;
};

}  // namespace sonaveil
