// Times a 24-layer key/value cache made from a voice snapshot of S = 512 positions against the
// same work done bare: 24 zeroed [2, 1, 512, 16, 64] float32 arrays and [1] positions allocated,
// and the snapshot's keys and values copied in with memcpy. Median of alternated rounds after a
// warm-up. Goal: the snapshot path within 1.5x of the bare one.
//
// Most of a call's time goes to page faults when its 96 MiB come fresh from the kernel, and
// how many do depends on what the allocator kept from the call before, not on the side: calls
// paid 24,500 or 15,300 faults as the rounds went, and a side that kept drawing the fresh memory
// came out 1.6x slower doing the same work. So the allocator keeps what is freed (both sides
// reuse memory it already holds), and the faults per call of each side are printed to show
// what is left of that difference.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "PairedRounds.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"

namespace {

using namespace sonaveil;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

constexpr std::int64_t kLayers = 24;
constexpr std::int64_t kPositions = 512;
constexpr std::int64_t kHalf = kPositions * 16 * 64;
constexpr int kRounds = 15;

long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Runs the work and adds the page faults it took to `faults`.
template <class Work>
auto countingFaults(Work work, long& faults) {
    return [work, &faults] {
        const long before = minorFaults();
        work();
        faults += minorFaults() - before;
    };
}

}  // namespace

int main() {
    // Freed memory stays with the allocator instead of going back to the kernel.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest it takes
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = kPositions;
    for (std::int64_t layer = 0; layer < kLayers; ++layer) {
        PocketTtsVoiceCacheSnapshot::LayerCache cache;
        cache.cache.resize(static_cast<std::size_t>(2 * kHalf));
        for (std::size_t i = 0; i < cache.cache.size(); ++i) {
            cache.cache[i] = static_cast<float>((i + static_cast<std::size_t>(layer)) % 997);
        }
        cache.offset = kPositions;
        snapshot.layers.push_back(std::move(cache));
    }

    double checksum = 0;
    const auto snapshotSide = [&] {
        const auto state = PocketTtsSynthesizer::makeKVCacheState(snapshot, kLayers);
        checksum += state.caches.back().value(kHalf + 5) + state.positions.back().value(0);
    };
    const auto bareSide = [&] {
        std::vector<MultiArray> caches;
        std::vector<MultiArray> positions;
        for (std::int64_t layer = 0; layer < kLayers; ++layer) {
            MultiArray cache({2, 1, kPositions, 16, 64}, MultiArrayDataType::float32);
            const float* source = snapshot.layers[static_cast<std::size_t>(layer)].cache.data();
            float* data = cache.dataAs<float>();
            std::memcpy(data, source, static_cast<std::size_t>(kHalf) * sizeof(float));
            std::memcpy(data + kHalf, source + kHalf,
                        static_cast<std::size_t>(kHalf) * sizeof(float));
            MultiArray position({1}, MultiArrayDataType::float32);
            position.dataAs<float>()[0] = static_cast<float>(kPositions);
            caches.push_back(std::move(cache));
            positions.push_back(std::move(position));
        }
        checksum += caches.back().value(kHalf + 5) + positions.back().value(0);
    };

    snapshotSide();  // the allocator takes its memory from the kernel once, outside the count
    bareSide();
    long snapshotFaults = 0;
    long bareFaults = 0;
    const auto medians =
        bench_support::pairedMedians(kRounds, countingFaults(snapshotSide, snapshotFaults),
                                     countingFaults(bareSide, bareFaults));
    const double ratio = medians.first / medians.second;
    std::printf("24 layers, S = 512 (%lld MiB of cache)\n",
                static_cast<long long>(kLayers * 2 * kHalf * 4 / (1024 * 1024)));
    std::printf("makeKVCacheState(snapshot:layerCount:): %.3f ms (median of %d)\n",
                medians.first * 1000, kRounds);
    std::printf("allocate zeroed + memcpy:               %.3f ms (median of %d)\n",
                medians.second * 1000, kRounds);
    std::printf("page faults per call (snapshot, bare): %ld, %ld\n", snapshotFaults / (kRounds + 1),
                bareFaults / (kRounds + 1));
    std::printf("ratio: %.2fx (goal: within 1.5x) %s\n", ratio, ratio <= 1.5 ? "ok" : "MISSED");
    std::printf("(checksum %.1f)\n", checksum);
    return 0;
}
