#pragma once
// Sample-array helpers for audio that does not arrive as 16 kHz mono: resampling, down-mixing
// and peak normalisation.
#include <cstdint>
#include <vector>

namespace quorvale::core {

// Windowed-sinc resampling of one channel, processed as a single block: the first outputs see
// silence before the start, and the last half filter length of input is not flushed, so the
// result is a little shorter than samples.size() * to_rate / from_rate.
// Throws CoreError: InvalidAudio for empty input, InvalidArgument for a zero rate, InternalError
// when the resampler cannot be set up (e.g. an output too large to hold).
std::vector<float> resample_audio(const std::vector<float>& samples, std::uint32_t from_rate,
                                  std::uint32_t to_rate);

// Averages interleaved left/right pairs. Throws CoreError InvalidAudio for an odd length.
std::vector<float> stereo_to_mono(const std::vector<float>& samples);

// Non-finite samples become 0, the rest are clamped to [-1, 1], then quiet audio is scaled so
// its peak magnitude is 1.
std::vector<float> normalize_audio(const std::vector<float>& samples);

}  // namespace quorvale::core
