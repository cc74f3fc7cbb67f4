#pragma once

#include <array>
#include <cmath>
#include <string_view>

namespace sonaveil::ASRConstants {

// Recognition constants of the Parakeet family.
inline constexpr int encoderHiddenSize = 1024;
// "▁" (U+2581): marks the start of a word in vocabulary pieces.
inline constexpr std::string_view wordBoundaryMarker = "\xE2\x96\x81";
inline constexpr int sampleRate = 16000;
inline constexpr int maxModelSamples = 240000;
inline constexpr int samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
// Tokens after which the decoder drops its stored predictor output.
inline constexpr std::array<int, 3> predictorResetTokenIds = {7883, 7952, 7948};
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int decoderHiddenSize = 640;
inline constexpr int melHopSize = 160;
inline constexpr int encoderSubsampling = 8;
inline constexpr double maxModelDurationSeconds = 15.0;
inline constexpr float minimumConfidence = 0.1f;
inline constexpr float maximumConfidence = 1.0f;
// Kept for callers outside the transcriber; nothing in the package reads them.
inline constexpr int reservedFrameCount = 25;
inline constexpr double reservedSecondsMargin = 0.15;

// ceil(count / 1280), computed in double precision.
inline long long calculateEncoderFrames(long long sampleCount) {
    return static_cast<long long>(
        std::ceil(static_cast<double>(sampleCount) / static_cast<double>(samplesPerEncoderFrame)));
}

// The integer part of rate × 0.3 (4800 at 16 kHz).
inline long long minimumSamples(long long forSampleRate) {
    return static_cast<long long>(static_cast<double>(forSampleRate) * minimumAudioDurationSeconds);
}

}  // namespace sonaveil::ASRConstants
