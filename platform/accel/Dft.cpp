/*
 * Wraps FFTW single-precision plans behind ComplexDft and RealDft. Each constructor checks the
 * length, allocates FFTW buffers and plans against them under one process-wide mutex. Each
 * transform copies the caller's spans into those buffers, executes the stored plan and copies the
 * result out. Creating and destroying plans takes the mutex, while executing a plan does not. Each
 * Impl destroys its plan in its destructor body, which runs before its buffer members are freed.
 */
#include "accel/Dft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace platform::accel {
namespace {

// FFTW's planner keeps global state; only plan execution is thread-safe.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

struct FftwFree {
    void operator()(void* p) const noexcept { fftwf_free(p); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

template <typename T>
FftwBuffer<T> allocate(std::size_t count) {
    // Asking for at least one element means a zero count never requests zero bytes, so a null
    // return can only mean failure.
    auto* p = static_cast<T*>(fftwf_malloc(sizeof(T) * std::max<std::size_t>(count, 1)));
    if (p == nullptr) throw std::bad_alloc();
    return FftwBuffer<T>(p);
}

void checkLength(std::size_t length) {
    if (!isPowerOfTwo(length)) {
        throw std::invalid_argument("DFT length " + std::to_string(length) +
                                    " is not a power of two");
    }
    // FFTW's planners take int lengths, and makePlan casts the length to int, so a larger length
    // would wrap.
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument("DFT length " + std::to_string(length) + " is too large");
    }
}

void checkSpan(std::size_t actual, std::size_t expected, const char* what) {
    if (actual != expected) {
        throw std::invalid_argument(std::string("DFT ") + what + " holds " +
                                    std::to_string(actual) + " values, expected " +
                                    std::to_string(expected));
    }
}

void destroyPlan(fftwf_plan plan) {
    // A constructor that throws after creating its Impl still runs ~Impl with a null plan, so the
    // null case must be skipped.
    if (plan == nullptr) return;
    std::lock_guard lock(plannerMutex());
    fftwf_destroy_plan(plan);
}

// Plans under the planner lock; a plan FFTW cannot make is an error.
template <typename Make>
fftwf_plan makePlan(std::size_t length, Make make) {
    fftwf_plan plan = nullptr;
    {
        std::lock_guard lock(plannerMutex());
        // The cast cannot wrap because both constructors call checkLength before planning.
        plan = make(static_cast<int>(length));
    }
    if (plan == nullptr) {
        throw std::runtime_error("cannot set up a DFT of length " + std::to_string(length));
    }
    return plan;
}

}  // namespace

bool isPowerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

struct ComplexDft::Impl {
    std::size_t length;
    FftwBuffer<fftwf_complex> buffer;
    fftwf_plan plan = nullptr;
    ~Impl() { destroyPlan(plan); }
};

ComplexDft::ComplexDft(std::size_t length) : impl_(std::make_unique<Impl>()) {
    checkLength(length);
    impl_->length = length;
    impl_->buffer = allocate<fftwf_complex>(length);
    // Passing the same buffer as input and output makes the plan in place. FFTW_ESTIMATE plans
    // without trial runs, so the buffer need not hold data yet.
    impl_->plan = makePlan(length, [&](int n) {
        return fftwf_plan_dft_1d(n, impl_->buffer.get(), impl_->buffer.get(), FFTW_FORWARD,
                                 FFTW_ESTIMATE);
    });
}

ComplexDft::~ComplexDft() = default;

std::size_t ComplexDft::length() const noexcept { return impl_->length; }

void ComplexDft::forward(std::span<const float> realIn, std::span<const float> imagIn,
                         std::span<float> realOut, std::span<float> imagOut) {
    const std::size_t n = impl_->length;
    checkSpan(realIn.size(), n, "real input");
    checkSpan(imagIn.size(), n, "imaginary input");
    checkSpan(realOut.size(), n, "real output");
    checkSpan(imagOut.size(), n, "imaginary output");
    fftwf_complex* buf = impl_->buffer.get();
    // All input is copied into the plan's own buffer before any output is written, which is why
    // the caller's input and output spans may overlap.
    for (std::size_t i = 0; i < n; ++i) {
        buf[i][0] = realIn[i];
        buf[i][1] = imagIn[i];
    }
    fftwf_execute(impl_->plan);
    for (std::size_t i = 0; i < n; ++i) {
        realOut[i] = buf[i][0];
        imagOut[i] = buf[i][1];
    }
}

struct RealDft::Impl {
    std::size_t length;
    FftwBuffer<float> in;
    FftwBuffer<fftwf_complex> out;
    fftwf_plan plan = nullptr;
    ~Impl() { destroyPlan(plan); }
};

RealDft::RealDft(std::size_t length) : impl_(std::make_unique<Impl>()) {
    checkLength(length);
    impl_->length = length;
    impl_->in = allocate<float>(length);
    // A real-to-complex transform of n samples yields n/2+1 bins; for example, length 8 gives 5
    // bins, numbered 0 through 4.
    impl_->out = allocate<fftwf_complex>(length / 2 + 1);
    impl_->plan = makePlan(length, [&](int n) {
        return fftwf_plan_dft_r2c_1d(n, impl_->in.get(), impl_->out.get(), FFTW_ESTIMATE);
    });
}

RealDft::~RealDft() = default;

std::size_t RealDft::length() const noexcept { return impl_->length; }

void RealDft::forward(std::span<const float> in, std::span<float> realOut,
                      std::span<float> imagOut) {
    checkSpan(in.size(), impl_->length, "input");
    checkSpan(realOut.size(), binCount(), "real output");
    checkSpan(imagOut.size(), binCount(), "imaginary output");
    // After the check above, in.size_bytes() equals length times sizeof(float), which is exactly
    // the size of the input buffer.
    std::memcpy(impl_->in.get(), in.data(), in.size_bytes());
    fftwf_execute(impl_->plan);
    const fftwf_complex* out = impl_->out.get();
    for (std::size_t k = 0; k < binCount(); ++k) {
        realOut[k] = out[k][0];
        imagOut[k] = out[k][1];
    }
}

void RealDft::powerSpectrum(std::span<const float> in, std::span<float> power) {
    checkSpan(in.size(), impl_->length, "input");
    checkSpan(power.size(), binCount(), "power output");
    std::memcpy(impl_->in.get(), in.data(), in.size_bytes());
    fftwf_execute(impl_->plan);
    const fftwf_complex* out = impl_->out.get();
    // No division by the length is made, because the transform is unnormalised; each power value
    // scales with the square of the length.
    for (std::size_t k = 0; k < power.size(); ++k) {
        power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }
}

}  // namespace platform::accel
