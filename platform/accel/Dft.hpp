#pragma once

#include <cstddef>
#include <memory>
#include <span>

// Forward discrete Fourier transforms of power-of-two lengths, unnormalised (X[k] = sum x[n]
// e^-2πikn/N). An instance keeps its own work buffers: one caller at a time per instance. Creating
// and destroying instances is safe from any thread.
namespace platform::accel {

// True for 1, 2, 4, 8, ...
bool isPowerOfTwo(std::size_t n);

// Complex input and output in split form (separate real and imaginary arrays).
class ComplexDft {
  public:
    // Throws std::invalid_argument when `length` is not a power of two, std::runtime_error when the
    // transform cannot be planned.
    explicit ComplexDft(std::size_t length);
    ~ComplexDft();
    ComplexDft(const ComplexDft&) = delete;
    ComplexDft& operator=(const ComplexDft&) = delete;

    std::size_t length() const noexcept;
    // All four spans hold length() values. Inputs and outputs may share storage.
    void forward(std::span<const float> realIn, std::span<const float> imagIn,
                 std::span<float> realOut, std::span<float> imagOut);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Real input; output bins 0 … length/2 (the rest mirror them).
class RealDft {
  public:
    explicit RealDft(std::size_t length);
    ~RealDft();
    RealDft(const RealDft&) = delete;
    RealDft& operator=(const RealDft&) = delete;

    std::size_t length() const noexcept;
    std::size_t binCount() const noexcept { return length() / 2 + 1; }
    // `in` holds length() samples; the outputs hold binCount() values.
    void forward(std::span<const float> in, std::span<float> realOut, std::span<float> imagOut);
    // power[k] = re[k]^2 + im[k]^2 for the binCount() bins.
    void powerSpectrum(std::span<const float> in, std::span<float> power);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::accel
