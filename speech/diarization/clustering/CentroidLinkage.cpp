/*
 * Runs centroid-linkage agglomerative clustering behind a C entry point. n points of d doubles are
 * merged pairwise until one cluster remains, and each merge is written as four doubles: lower id,
 * higher id, Euclidean distance and member count. Ids 0..n-1 are the input points, and merge k
 * creates id n + k. Each node keeps its nearest active lower-id node in candidate_, with the
 * squared distance in key_; a binary min-heap over those keys yields the next pair, and a doubly
 * linked list over ids tracks which nodes are active. Failures are reported as status codes.
 */
#include "sonaveil/diarization/clustering/CentroidLinkage.h"

#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::uint32_t statusOk = 0;
constexpr std::uint32_t statusBadArgument = 1;
constexpr std::uint32_t statusTooLarge = 2;
constexpr std::uint32_t statusOutputTooSmall = 3;
constexpr std::uint32_t statusNoMemory = 4;
constexpr std::uint32_t statusNanOrError = 5;
constexpr std::uint32_t statusUnknown = 255;

constexpr std::uint64_t maxCount = 2147483647u;  // 2^31 - 1

// Thrown when a distance sum is NaN; it derives from std::runtime_error, so the entry point maps
// it to statusNanOrError.
struct NanDistance : std::runtime_error {
    NanDistance() : std::runtime_error("squared distance is NaN") {}
};

// Thrown by allocate when a buffer cannot be sized or obtained; the entry point maps it to
// statusNoMemory.
struct OutOfMemory {};

// Adds count * size to total; false when the byte count leaves the 64-bit range.
bool addBytes(std::uint64_t& total, std::uint64_t count, std::uint64_t size) {
    std::uint64_t bytes = 0;
    return !__builtin_mul_overflow(count, size, &bytes) &&
           !__builtin_add_overflow(total, bytes, &total);
}

// Uninitialised storage: only what the clustering writes is ever touched.
template <typename T>
std::unique_ptr<T[]> allocate(std::uint64_t count) {
    // Rejects counts whose byte size would exceed size_t before new is tried.
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw OutOfMemory{};
    std::unique_ptr<T[]> buffer(new (std::nothrow) T[static_cast<std::size_t>(count)]);
    if (!buffer) throw OutOfMemory{};
    return buffer;
}

class CentroidLinkage {
  public:
    // Sizes every array for 2n - 1 nodes, that is, n points plus n - 1 merged clusters. Only the
    // merged clusters need centroid storage, and succ_ and pred_ get one extra slot so that the
    // list end, id nodes_, can be indexed.
    CentroidLinkage(const double* data, std::int64_t n, std::int64_t d)
        : data_(data),
          n_(n),
          d_(d),
          nodes_(2 * n - 1),
          centroids_(
              allocate<double>(static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(d))),
          members_(allocate<std::int64_t>(static_cast<std::uint64_t>(nodes_))),
          candidate_(allocate<std::int64_t>(static_cast<std::uint64_t>(nodes_))),
          key_(allocate<double>(static_cast<std::uint64_t>(nodes_))),
          succ_(allocate<std::int64_t>(static_cast<std::uint64_t>(nodes_ + 1))),
          pred_(allocate<std::int64_t>(static_cast<std::uint64_t>(nodes_ + 1))),
          active_(allocate<unsigned char>(static_cast<std::uint64_t>(nodes_))),
          heap_(allocate<std::int64_t>(static_cast<std::uint64_t>(n - 1))),
          position_(allocate<std::int64_t>(static_cast<std::uint64_t>(nodes_ - 1))),
          mergedA_(allocate<std::int64_t>(static_cast<std::uint64_t>(n - 1))),
          mergedB_(allocate<std::int64_t>(static_cast<std::uint64_t>(n - 1))),
          mergedDistance_(allocate<double>(static_cast<std::uint64_t>(n - 1))) {}

    // The working memory a call with n points of d values needs, or 0 when it cannot be
    // counted in 64 bits.
    static std::uint64_t workingBytes(std::uint64_t n, std::uint64_t d) {
        // Mirrors the constructor's allocations: (n - 1) * d centroid doubles; per node three
        // 8-byte entries plus one active byte; succ_ and pred_ over nodes + 1; four arrays over n
        // - 1 merges; and position_ over nodes - 1.
        std::uint64_t cells = 0;
        if (__builtin_mul_overflow(n - 1, d, &cells)) return 0;
        const std::uint64_t nodes = 2 * n - 1;
        std::uint64_t total = 0;
        const bool counted = addBytes(total, cells, sizeof(double)) &&
                             addBytes(total, nodes, 3 * sizeof(std::int64_t) + 1) &&
                             addBytes(total, nodes + 1, 2 * sizeof(std::int64_t)) &&
                             addBytes(total, n - 1, 4 * sizeof(std::int64_t)) &&
                             addBytes(total, nodes - 1, sizeof(std::int64_t));
        return counted ? total : 0;
    }

    // Every id starts active and linked in id order, including ids of clusters not yet created;
    // those stay out of reach because every scan stops below its limit. Merges then run for ids n
    // through 2n - 2.
    void run() {
        for (std::int64_t i = 0; i < nodes_; ++i) {
            members_[i] = 1;
            active_[i] = 1;
            succ_[i] = i + 1;
            pred_[i] = i - 1;
        }
        start_ = 0;
        initialCandidates();
        for (std::int64_t step = n_; step <= 2 * n_ - 2; ++step) mergeStep(step);
    }

    // Row k holds the two merged ids in ascending order, the square root of the stored squared
    // distance, and the combined member count.
    void write(double* out) const {
        for (std::int64_t k = 0; k < n_ - 1; ++k) {
            const std::int64_t a = mergedA_[k];
            const std::int64_t b = mergedB_[k];
            out[4 * k + 0] = static_cast<double>(a < b ? a : b);
            out[4 * k + 1] = static_cast<double>(a < b ? b : a);
            out[4 * k + 2] = std::sqrt(mergedDistance_[k]);
            out[4 * k + 3] = static_cast<double>(members_[a] + members_[b]);
        }
    }

  private:
    // Ids below n point into the caller's data; higher ids point into centroids_ at row id - n.
    const double* centroid(std::int64_t node) const {
        return node < n_ ? data_ + node * d_ : centroids_.get() + (node - n_) * d_;
    }

    // Returns the squared Euclidean distance; a NaN sum, for example from a NaN coordinate, aborts
    // the whole run.
    double distance(std::int64_t x, std::int64_t y) const {
        const double* cx = centroid(x);
        const double* cy = centroid(y);
        double sum = 0.0;
        for (std::int64_t k = 0; k < d_; ++k) {
            const double diff = cx[k] - cy[k];
            sum += diff * diff;
        }
        if (std::isnan(sum)) throw NanDistance();
        return sum;
    }

    // Four distances from x at once: four independent sums, each still accumulated in
    // coordinate order, so the results equal those of distance() while the chains overlap.
    void distances4(std::int64_t x, const std::int64_t* others, double* out) const {
        const double* cx = centroid(x);
        const double* c0 = centroid(others[0]);
        const double* c1 = centroid(others[1]);
        const double* c2 = centroid(others[2]);
        const double* c3 = centroid(others[3]);
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::int64_t k = 0; k < d_; ++k) {
            const double v = cx[k];
            const double e0 = v - c0[k];
            const double e1 = v - c1[k];
            const double e2 = v - c2[k];
            const double e3 = v - c3[k];
            s0 += e0 * e0;
            s1 += e1 * e1;
            s2 += e2 * e2;
            s3 += e3 * e3;
        }
        out[0] = s0;
        out[1] = s1;
        out[2] = s2;
        out[3] = s3;
        for (int q = 0; q < 4; ++q) {
            if (std::isnan(out[q])) throw NanDistance();
        }
    }

    // The nearest of `count` candidates in the order given (strictly closer replaces, so ties
    // keep the earlier one), starting from a current best.
    void scanCandidates(std::int64_t node, const std::int64_t* candidates, std::int64_t count,
                        std::int64_t& best, double& bestDistance) const {
        // Groups of four go through distances4 and the remainder is handled one at a time;
        // comparing in candidate order keeps the same tie rule either way.
        double d4[4];
        std::int64_t q = 0;
        for (; q + 4 <= count; q += 4) {
            distances4(node, candidates + q, d4);
            for (int r = 0; r < 4; ++r) {
                if (d4[r] < bestDistance) {
                    bestDistance = d4[r];
                    best = candidates[q + r];
                }
            }
        }
        for (; q < count; ++q) {
            const double dq = distance(node, candidates[q]);
            if (dq < bestDistance) {
                bestDistance = dq;
                best = candidates[q];
            }
        }
    }

    // Nearest active node below `limit`, scanning the active list from its start; ties keep the
    // lower index.
    void nearestBelow(std::int64_t node, std::int64_t limit) {
        // The scan is seeded with start_, the lowest active node, which lies below any node passed
        // here; batches of up to 64 ids are gathered by walking succ_.
        std::int64_t best = start_;
        double bestDistance = distance(node, best);
        std::int64_t batch[64];
        std::int64_t j = succ_[best];
        while (j < limit) {
            std::int64_t count = 0;
            for (; j < limit && count < 64; j = succ_[j]) batch[count++] = j;
            scanCandidates(node, batch, count, best, bestDistance);
        }
        candidate_[node] = best;
        key_[node] = bestDistance;
    }

    void initialCandidates() {
        // At this point every point is active, so node i's candidates are simply ids 0..i-1; node
        // 0 has none and stays out of the heap.
        std::vector<std::int64_t> lower(static_cast<std::size_t>(n_));
        for (std::int64_t j = 0; j < n_; ++j) lower[static_cast<std::size_t>(j)] = j;
        for (std::int64_t i = 1; i < n_; ++i) {
            std::int64_t best = 0;
            double bestDistance = std::numeric_limits<double>::infinity();
            scanCandidates(i, lower.data(), i, best, bestDistance);
            candidate_[i] = best;
            key_[i] = bestDistance;
        }
        // The heap holds every active node except start_, the lowest one, which has no lower
        // neighbour; here ids 1..n-1 are heapified bottom-up.
        heapSize_ = n_ - 1;
        for (std::int64_t s = 0; s < heapSize_; ++s) {
            heap_[s] = s + 1;
            position_[s + 1] = s;
        }
        for (std::int64_t s = heapSize_ / 2 - 1; s >= 0; --s) siftDown(s);
    }

    void mergeStep(std::int64_t i) {
        // The top node's candidate may have been merged away. A recomputed key can only be equal
        // or larger, because lower ids are never added, so sifting down restores the heap before
        // the new top is checked.
        std::int64_t a = heap_[0];
        while (!active_[candidate_[a]]) {
            nearestBelow(a, a);
            siftDown(position_[a]);
            a = heap_[0];
        }
        // a and b are merged at a's key, the smallest key in the heap whose candidate is still
        // active.
        const std::int64_t b = candidate_[a];
        removeActive(a);
        removeActive(b);
        const std::int64_t k = i - n_;
        mergedA_[k] = a;
        mergedB_[k] = b;
        mergedDistance_[k] = key_[a];
        // The last merge creates the root, so no centroid or heap update follows.
        if (i == 2 * n_ - 2) return;

        const double ma = static_cast<double>(members_[a]);
        const double mb = static_cast<double>(members_[b]);
        const double* ca = centroid(a);
        const double* cb = centroid(b);
        double* ci = centroids_.get() + k * d_;
        // Takes the member-weighted mean; for example, a single point at 0 merged with a
        // two-member cluster at 3 gives (0*1 + 3*2) / 3 = 2.
        for (std::int64_t c = 0; c < d_; ++c) ci[c] = (ca[c] * ma + cb[c] * mb) / (ma + mb);
        members_[i] = members_[a] + members_[b];

        // Every active node has a lower id than i, so i's candidate is its nearest active node
        // overall.
        nearestBelow(i, i);
        // a's slot is reused for i below. What leaves the heap is b, or, when b was start_, the
        // node that has just become start_ and so has no lower neighbour.
        heapRemove(b > start_ ? b : start_);
        const std::int64_t slot = position_[a];
        const double oldKey = key_[a];
        heap_[slot] = i;
        position_[i] = slot;
        // Sift in the direction the key moved relative to a's old key.
        if (key_[i] <= oldKey) {
            siftUp(slot);
        } else {
            siftDown(slot);
        }
    }

    void removeActive(std::int64_t node) {
        // start_ has no predecessor to relink, so the list head moves instead; the extra pred_
        // slot absorbs the write when succ_ is the end id.
        if (node == start_) {
            start_ = succ_[node];
        } else {
            succ_[pred_[node]] = succ_[node];
        }
        pred_[succ_[node]] = pred_[node];
        active_[node] = 0;
    }

    void place(std::int64_t slot, std::int64_t node) {
        heap_[slot] = node;
        position_[node] = slot;
    }

    void swapSlots(std::int64_t s, std::int64_t t) {
        const std::int64_t x = heap_[s];
        place(s, heap_[t]);
        place(t, x);
    }

    void siftDown(std::int64_t slot) {
        while (2 * slot + 1 < heapSize_) {
            const std::int64_t left = 2 * slot + 1;
            const std::int64_t right = left + 1;
            const double own = key_[heap_[slot]];
            std::int64_t child = 0;
            // Moves down only to a strictly smaller child, and prefers the left child when the two
            // are equal.
            if (key_[heap_[left]] >= own) {
                if (right < heapSize_ && key_[heap_[right]] < own) {
                    child = right;
                } else {
                    return;
                }
            } else if (right < heapSize_ && key_[heap_[right]] < key_[heap_[left]]) {
                child = right;
            } else {
                child = left;
            }
            swapSlots(slot, child);
            slot = child;
        }
    }

    void siftUp(std::int64_t slot) {
        while (slot > 0) {
            const std::int64_t parent = (slot - 1) / 2;
            // Equal keys stop the climb.
            if (!(key_[heap_[parent]] > key_[heap_[slot]])) return;
            swapSlots(slot, parent);
            slot = parent;
        }
    }

    void heapRemove(std::int64_t node) {
        const std::int64_t slot = position_[node];
        const double removedKey = key_[node];
        --heapSize_;
        // Removing the node in the last slot needs no repair.
        if (slot == heapSize_) return;
        const std::int64_t last = heap_[heapSize_];
        place(slot, last);
        // The moved node is sifted up or down relative to the key it replaced.
        if (key_[last] <= removedKey) {
            siftUp(slot);
        } else {
            siftDown(slot);
        }
    }

    const double* data_;
    std::int64_t n_;
    std::int64_t d_;
    std::int64_t nodes_;
    std::unique_ptr<double[]> centroids_;
    std::unique_ptr<std::int64_t[]> members_;
    std::unique_ptr<std::int64_t[]> candidate_;
    std::unique_ptr<double[]> key_;
    std::unique_ptr<std::int64_t[]> succ_;
    std::unique_ptr<std::int64_t[]> pred_;
    std::unique_ptr<unsigned char[]> active_;
    std::unique_ptr<std::int64_t[]> heap_;
    std::unique_ptr<std::int64_t[]> position_;
    std::unique_ptr<std::int64_t[]> mergedA_;
    std::unique_ptr<std::int64_t[]> mergedB_;
    std::unique_ptr<double[]> mergedDistance_;
    // Lowest active id and head of the active list.
    std::int64_t start_ = 0;
    std::int64_t heapSize_ = 0;
};

}  // namespace

extern "C" std::uint32_t centroid_linkage(const double* data, std::uint64_t n, std::uint64_t d,
                                          double* out, std::uint64_t outCount) {
    // The checks run in this order so that n == 0 returns before 4 * n - 4 would wrap; n == 1
    // needs no output rows and returns statusOk.
    if (data == nullptr || out == nullptr) return statusBadArgument;
    if (n == 0) return statusOk;
    if (d == 0) return statusBadArgument;
    // Capping both values at 2^31 - 1 keeps 2n - 1 and the (n - 1) * d index products within
    // int64_t.
    if (n > maxCount || d > maxCount) return statusTooLarge;
    if (outCount < 4 * n - 4) return statusOutputTooSmall;
    if (n == 1) return statusOk;
    try {
        // A zero count means the working set cannot even be expressed in 64 bits.
        if (CentroidLinkage::workingBytes(n, d) == 0) return statusNoMemory;
        CentroidLinkage linkage(data, static_cast<std::int64_t>(n), static_cast<std::int64_t>(d));
        linkage.run();
        linkage.write(out);
        return statusOk;
    } catch (const OutOfMemory&) {
        return statusNoMemory;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc can still come from the vector built in initialCandidates.
        return statusNoMemory;
    } catch (const std::exception&) {
        return statusNanOrError;
    } catch (...) {
        return statusUnknown;
    }
}
