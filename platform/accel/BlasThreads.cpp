#include "accel/BlasThreads.hpp"

#include <cblas.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "system/System.hpp"

namespace platform::accel {

namespace {

struct BlasThreadState {
    std::mutex mutex;
    std::optional<int> base;  // unset: whatever BLAS started with
    std::multiset<int> limits;
};

BlasThreadState& threadState() {
    static BlasThreadState state;
    return state;
}

// The most threads BLAS may run with.
int threadCeiling() {
    static const int cores = platform::system::libraryComputeThreads();
    return cores;
}

// Gives BLAS the count the base and the live limits call for; the caller holds the mutex.
void applyLocked(BlasThreadState& state) {
    if (!state.base) state.base = openblas_get_num_threads();
    int wanted = std::min(*state.base, threadCeiling());
    if (!state.limits.empty()) wanted = std::min(wanted, *state.limits.begin());
    wanted = std::max(wanted, 1);
    // Growing the count starts threads, so it is asked for only when it changes.
    if (wanted != openblas_get_num_threads()) openblas_set_num_threads(wanted);
}

}  // namespace

int blasThreadsPerWorker(int workers, int cores) noexcept {
    return workers > 1 ? 1 : std::max(cores, 1);
}

void setBlasThreads(int threads) {
    BlasThreadState& state = threadState();
    std::lock_guard lock(state.mutex);
    state.base = std::clamp(threads, 1, threadCeiling());
    applyLocked(state);
}

int blasThreads() {
    BlasThreadState& state = threadState();
    std::lock_guard lock(state.mutex);
    return openblas_get_num_threads();
}

BlasThreadLimit::BlasThreadLimit(int threads) : threads_(std::max(threads, 1)) {
    BlasThreadState& state = threadState();
    std::lock_guard lock(state.mutex);
    state.limits.insert(threads_);
    applyLocked(state);
}

BlasThreadLimit::~BlasThreadLimit() {
    BlasThreadState& state = threadState();
    std::lock_guard lock(state.mutex);
    state.limits.erase(state.limits.find(threads_));
    applyLocked(state);
}

int BlasThreadLimit::forWorkers(int workers) {
    return blasThreadsPerWorker(workers, threadCeiling());
}

}  // namespace platform::accel
