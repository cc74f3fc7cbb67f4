/*
 * Checks ComplexDft and RealDft against a direct double-precision DFT for power-of-two lengths
 * from 1 to 512, along with in-place use, rejection of bad lengths and buffer sizes, and
 * concurrent use. naiveDft computes the reference and testSignal supplies deterministic inputs,
 * with a different phase for the real and imaginary parts.
 */
#include "accel/Dft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

namespace platform::accel {
namespace {

// Direct O(n squared) sum X[k] = sum over t of x[t]·e^(-2πikt/n), accumulated in double so the
// reference's own error stays far below the tolerance.
std::vector<std::complex<double>> naiveDft(const std::vector<float>& re,
                                           const std::vector<float>& im) {
    const std::size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t t = 0; t < n; ++t) {
            const double angle =
                -2.0 * std::numbers::pi * static_cast<double>(k * t) / static_cast<double>(n);
            out[k] += std::complex<double>(re[t], im[t]) * std::polar(1.0, angle);
        }
    }
    return out;
}

std::vector<float> testSignal(std::size_t n, float phase) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::sin(0.37f * static_cast<float>(i) + phase) + 0.1f * static_cast<float>(i % 5);
    return v;
}

TEST(AccelDft, ComplexAndRealTransformsMatchTheDefinition) {
    for (std::size_t n : {1u, 2u, 8u, 64u, 512u}) {
        SCOPED_TRACE(n);
        const auto re = testSignal(n, 0.0f);
        const auto im = testSignal(n, 1.0f);
        const auto expected = naiveDft(re, im);
        ComplexDft dft(n);
        std::vector<float> ro(n), io(n);
        dft.forward(re, im, ro, io);
        // Float rounding grows with the number of summed terms, so the tolerance scales with n:
        // 512 points allow 0.0512.
        const double tol = 1e-4 * static_cast<double>(n);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(ro[k], expected[k].real(), tol);
            EXPECT_NEAR(io[k], expected[k].imag(), tol);
        }

        // The real transform must match the complex DFT of the same samples with a zero imaginary
        // part.
        const auto realOnly = naiveDft(re, std::vector<float>(n, 0.0f));
        RealDft rdft(n);
        std::vector<float> rr(rdft.binCount()), ri(rdft.binCount()), power(rdft.binCount());
        rdft.forward(re, rr, ri);
        rdft.powerSpectrum(re, power);
        for (std::size_t k = 0; k < rdft.binCount(); ++k) {
            EXPECT_NEAR(rr[k], realOnly[k].real(), tol);
            EXPECT_NEAR(ri[k], realOnly[k].imag(), tol);
            // The power tolerance widens with the squared magnitude, since large bins carry
            // proportionally larger float error.
            EXPECT_NEAR(power[k], std::norm(realOnly[k]), tol * (1.0 + std::norm(realOnly[k])));
        }
    }
}

TEST(AccelDft, ComplexTransformMayWorkInPlace) {
    std::vector<float> re = {1, 0, 0, 0};
    std::vector<float> im = {0, 0, 0, 0};
    ComplexDft dft(4);
    // Outputs alias the inputs; the DFT of [1,0,0,0] is 1 in every bin.
    dft.forward(re, im, re, im);  // an impulse has a flat spectrum
    EXPECT_EQ(re, (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(im, (std::vector<float>{0, 0, 0, 0}));
}

TEST(AccelDft, RejectsLengthsThatAreNotPowersOfTwoAndWrongBuffers) {
    for (std::size_t n : {0u, 3u, 400u, 513u}) {
        EXPECT_THROW(ComplexDft{n}, std::invalid_argument) << n;
        EXPECT_THROW(RealDft{n}, std::invalid_argument) << n;
    }
    RealDft dft(8);
    std::vector<float> in(8), out(4);
    // An 8-point transform must reject a 4-element power buffer.
    EXPECT_THROW(dft.powerSpectrum(in, out), std::invalid_argument);
}

TEST(AccelDft, InstancesCanBeMadeAndUsedOnSeveralThreads) {
    const auto signal = testSignal(256, 0.5f);
    RealDft reference(256);
    std::vector<float> expected(reference.binCount());
    reference.powerSpectrum(signal, expected);

    std::vector<std::jthread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                RealDft dft(256);  // planning and destruction race with the other threads
                std::vector<float> power(dft.binCount());
                dft.powerSpectrum(signal, power);
                // Results are compared exactly: the same input must give the same bits on every
                // thread.
                if (power != expected) ++mismatches[t];
            }
        });
    }
    // A jthread joins on destruction, so clearing the vector waits for all workers before
    // mismatches is read.
    threads.clear();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace platform::accel
