#pragma once
// The BLAS library's thread count, one setting for the whole process. Every change to it goes
// through here, so work split over threads and models run with a thread limit agree, and the
// threads calling BLAS times BLAS's own threads stay within the physical cores (more only makes
// them wait on each other, and OpenBLAS's idle threads spin before they sleep). No count given
// to BLAS exceeds platform::system::libraryComputeThreads(): the physical cores, and one in the
// thread sanitizer's build.

namespace platform::accel {

// BLAS threads for each of `workers` threads calling BLAS at once on `cores` physical cores: all
// the cores for a lone caller, one thread each for several. OpenBLAS's threads are one pool for
// the whole process, so callers on several threads queue for that pool rather than each getting
// a share of it: there the workers are the parallelism (measured with four workers on eight
// cores: two BLAS threads each took twice as long as one).
int blasThreadsPerWorker(int workers, int cores) noexcept;

// The count BLAS runs with when no limit is live: `threads` within [1, physical cores]. The
// application sets it once at launch; until then BLAS keeps the count it started with.
void setBlasThreads(int threads);

// The count BLAS runs with now.
int blasThreads();

// While it lives, BLAS runs with at most `threads` threads (none below 1). Of several live
// limits the tightest applies; when the last one ends the process's count returns.
class BlasThreadLimit {
  public:
    explicit BlasThreadLimit(int threads);
    ~BlasThreadLimit();
    BlasThreadLimit(const BlasThreadLimit&) = delete;
    BlasThreadLimit& operator=(const BlasThreadLimit&) = delete;

    // The limit for `workers` threads calling BLAS at once, on this machine's physical cores.
    static int forWorkers(int workers);

  private:
    int threads_;
};

}  // namespace platform::accel
