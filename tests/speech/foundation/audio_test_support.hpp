/*
 * Shared helpers for the audio tests: a fixture that gives each test its own temporary folder and
 * points TMPDIR at it, a sine-tone generator, and a writer that saves that tone to an audio file.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <audiofile/AudioFileWriter.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace sonaveil::test {

// A private temporary folder per test, also used as TMPDIR so that files the code under test
// puts in the temporary folder land here and can be checked for.
class AudioFolderTest : public ::testing::Test {
  protected:
    // The folder name joins the process id and test name, so parallel processes and separate tests
    // never share a folder. temp_directory_path is read before TMPDIR is changed.
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        // An unset TMPDIR is stored as empty. TearDown then unsets it, and it does the same for a
        // TMPDIR that was set to an empty string.
        original_ = base ? base : "";
        dir_ = std::filesystem::temp_directory_path() /
               ("sonaveil-audio-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (original_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", original_.c_str(), 1);
        }
        std::filesystem::remove_all(dir_);
    }

    std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            out.push_back(entry.path());
        return out;
    }

    std::filesystem::path dir_;
    std::string original_;
};

inline float tone(double hertz, double rate, std::size_t i) {
    // A sine of amplitude 0.5 at sample index i: sin(2π · hertz · i / rate).
    return static_cast<float>(
        0.5 * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / rate));
}

// Writes `seconds` of a tone, the same on every channel, and returns the path.
inline std::filesystem::path writeTone(const std::filesystem::path& path,
                                       platform::audiofile::FileType type, int rate, int channels,
                                       double seconds, double hertz = 440.0) {
    // The frame count is truncated, so 0.2 s at 44100 Hz gives 8820 frames. Every channel of a
    // frame gets the same value.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> interleaved(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) interleaved[i * channels + c] = tone(hertz, rate, i);
    // WAV files are written as 32-bit float, and every other type as 24-bit PCM.
    platform::audiofile::writeAudioFile(path, type,
                                        type == platform::audiofile::FileType::wav
                                            ? platform::audiofile::SampleEncoding::float32
                                            : platform::audiofile::SampleEncoding::pcm24,
                                        rate, channels, interleaved);
    return path;
}

}  // namespace sonaveil::test
