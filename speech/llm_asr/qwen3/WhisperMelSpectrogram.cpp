/*
 * Computes a log-mel spectrogram from audio samples, which the filterbank treats as 16000 Hz. Each
 * hop starts a Hann-windowed frame, and a precomputed cosine/sine matrix product gives that
 * frame's DFT. The power spectrum is projected onto triangular mel filters and converted to log10.
 * Frames go through member scratch buffers a block at a time, so one instance serves one compute
 * call at a time. After all blocks, values are floored at 8 below the loudest, rescaled by (x + 4)
 * / 4, and returned as one row per mel band.
 */
#include "sonaveil/llm_asr/qwen3/WhisperMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "accel/Vector.hpp"

namespace sonaveil {
namespace accel = platform::accel;

namespace {

// Builds the filterbank as a bands x bins row-major matrix. Filter b is a triangle that rises from
// edges[b] to 1 at edges[b+1] and falls to 0 at edges[b+2]. The factor 2 / (edges[b+2] - edges[b])
// scales each triangle to unit area, since a height-1 triangle over that base has an area of half
// its width.
std::vector<float> melFilters() {
    constexpr int bins = WhisperMelSpectrogram::nBins;
    constexpr int bands = WhisperMelSpectrogram::nMels;
    std::vector<float> frequencies(bins);
    for (int k = 0; k < bins; ++k) {
        // Bin k lies at k * 40 Hz, e.g. bin 10 at 400 Hz.
        frequencies[k] = static_cast<float>(k) * 16000.0f / 400.0f;
    }
    // Mel scale is 2595 * log10(1 + f / 700); the low end at 0 Hz makes melLow zero.
    const float melLow = 2595.0f * std::log10(1.0f + 0.0f / 700.0f);
    const float melHigh = 2595.0f * std::log10(1.0f + 8000.0f / 700.0f);
    std::vector<float> edges(bands + 2);
    for (int i = 0; i < bands + 2; ++i) {
        // Edges sit in equal mel steps of (melHigh - melLow) / 129 and are mapped back to Hz.
        const float mel = static_cast<float>(i) * (melHigh - melLow) / 129.0f + melLow;
        edges[i] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
    }
    std::vector<float> gaps(bands + 1);
    for (int i = 0; i < bands + 1; ++i) gaps[i] = edges[i + 1] - edges[i];
    std::vector<float> filters(static_cast<std::size_t>(bands * bins));
    for (int b = 0; b < bands; ++b) {
        const float norm = 2.0f / (edges[b + 2] - edges[b]);
        for (int k = 0; k < bins; ++k) {
            const float rising = (frequencies[k] - edges[b]) / gaps[b];
            const float falling = (edges[b + 2] - frequencies[k]) / gaps[b + 1];
            // Ramps that go negative outside the triangle clamp to zero, so each filter covers
            // only its two neighbouring gaps.
            filters[static_cast<std::size_t>(b * bins + k)] =
                std::max(0.0f, std::min(rising, falling)) * norm;
        }
    }
    return filters;
}

}  // namespace

// Precomputes the window, filterbank and DFT matrices once; the scratch buffers are sized for a
// full block so compute never reallocates them.
WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(nFFT),
      melFilterbankFlat_(melFilters()),
      dftCos_(static_cast<std::size_t>(nBins * nFFT)),
      dftSin_(static_cast<std::size_t>(nBins * nFFT)),
      windowedFrame_(static_cast<std::size_t>(nFFT * framesPerBlock)),
      realPart_(static_cast<std::size_t>(nBins * framesPerBlock)),
      imagPart_(realPart_.size()),
      powerSpec_(realPart_.size()),
      imagSq_(realPart_.size()),
      melFrame_(static_cast<std::size_t>(nMels * framesPerBlock)) {
    for (int i = 0; i < nFFT; ++i) {
        // Periodic Hann window with period 400, where 6.283185 approximates 2π: i = 0 gives 0 and
        // i = 200 gives 1.
        hannWindow_[i] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * 6.283185f / 400.0f));
    }
    // -2π/400 rounded to single precision; the sine matrix holds the forward transform's
    // negated sines.
    constexpr float step = -0.015707964f;
    for (int j = 0; j < nBins; ++j) {
        for (int k = 0; k < nFFT; ++k) {
            // Row j holds bin j across samples k, so each matrix times a windowed frame gives that
            // frame's real or imaginary DFT part.
            const float angle = static_cast<float>(k) * (static_cast<float>(j) * step);
            dftCos_[static_cast<std::size_t>(j * nFFT + k)] = std::cos(angle);
            dftSin_[static_cast<std::size_t>(j * nFFT + k)] = std::sin(angle);
        }
    }
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> audio) {
    const std::size_t n = audio.size();
    // Audio shorter than one hop yields no frames; otherwise the count is floor(n / hopLength),
    // with no padding before the first sample.
    if (n < static_cast<std::size_t>(hopLength)) return {};
    const std::size_t frames = n / hopLength;
    constexpr float kLargest = std::numeric_limits<float>::max();

    // Band-major result, filled a block of frames at a time.
    std::vector<float> flat(static_cast<std::size_t>(nMels) * frames);
    for (std::size_t first = 0; first < frames; first += framesPerBlock) {
        // The last block may be partial; e.g. with blocks of 100, 250 frames run as 100, 100 and
        // 50.
        const std::size_t block = std::min<std::size_t>(framesPerBlock, frames - first);
        // Frame t of the block is column t of a 400 x block matrix, zeros past the end.
        const std::span<float> windowed(windowedFrame_.data(), nFFT * block);
        std::fill(windowed.begin(), windowed.end(), 0.0f);
        for (std::size_t t = 0; t < block; ++t) {
            const std::size_t start = (first + t) * hopLength;
            // Frames near the end read fewer than nFFT samples, and the remaining entries stay
            // zero from the fill.
            const std::size_t available = std::min<std::size_t>(nFFT, n - start);
            for (std::size_t i = 0; i < available; ++i) {
                // Column-major placement makes windowed an nFFT x block matrix, which is what
                // matrixMultiply takes as its right operand.
                windowed[i * block + t] = audio[start + i] * hannWindow_[i];
            }
        }
        const std::size_t bins = nBins * block;
        const std::span<float> real(realPart_.data(), bins);
        const std::span<float> imag(imagPart_.data(), bins);
        const std::span<float> power(powerSpec_.data(), bins);
        const std::span<float> imagSquared(imagSq_.data(), bins);
        const std::span<float> melBlock(melFrame_.data(), nMels * block);
        accel::matrixMultiply(dftCos_, windowed, real, nBins, nFFT, block);
        accel::matrixMultiply(dftSin_, windowed, imag, nBins, nFFT, block);
        accel::square(real, power);
        accel::square(imag, imagSquared);
        // Power is real² + imag² for each bin and frame, still laid out nBins x block.
        accel::add(power, imagSquared, power);
        accel::matrixMultiply(melFilterbankFlat_, power, melBlock, nMels, nBins, block);
        // Flooring at 1e-10 keeps log10 finite, so silent bands come out as -10.
        accel::clip(melBlock, 1e-10f, kLargest, melBlock);
        accel::log10(melBlock, melBlock);
        for (std::size_t b = 0; b < static_cast<std::size_t>(nMels); ++b) {
            // Copies each band row of the block into that band's full-length row, starting at
            // column first.
            std::copy_n(melBlock.data() + b * block, block, flat.data() + b * frames + first);
        }
    }
    // Values below loudest - 8 are raised to it, then mapped by (x + 4) / 4. For example, with
    // loudest 2, a -7 becomes -6 and then -0.5, while 2 becomes 1.5.
    const float loudest = accel::maxWithIndex(flat).value;
    accel::clip(flat, loudest - 8.0f, kLargest, flat);
    accel::addScalar(flat, 4.0f, flat);
    // Dividing by four is exact as a multiplication by a quarter.
    accel::scale(flat, 0.25f, flat);

    // Splits the band-major buffer into nMels rows, each holding frames values.
    std::vector<std::vector<float>> rows(nMels);
    for (int b = 0; b < nMels; ++b) {
        const auto begin = flat.begin() + static_cast<std::ptrdiff_t>(b * frames);
        rows[b].assign(begin, begin + static_cast<std::ptrdiff_t>(frames));
    }
    return rows;
}

}  // namespace sonaveil
