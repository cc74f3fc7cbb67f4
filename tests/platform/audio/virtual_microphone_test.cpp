// The virtual microphone plays given recordings: decoded to its rate, heard through PortAudio.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <thread>

#include "VirtualMicrophone.hpp"
#include "audio/Mixdown.hpp"
#include "audio/PortAudioEngine.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::VirtualMicrophone;

namespace {

// A stereo 22.05 kHz WAV file holding a tone, in a temporary folder.
struct ToneFile {
    // The process id in the name keeps test processes that run side by side from writing the same
    // file.
    fs::path path = fs::temp_directory_path() / ("vmic_tone_" + std::to_string(getpid()) + ".wav");
    // Writes seconds*22050 frames of float WAV, with the same 0.5-amplitude sample in both
    // channels.
    ToneFile(double hz, double seconds) {
        SF_INFO info{};
        info.samplerate = 22050;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        std::vector<float> frames;
        for (int n = 0; n < static_cast<int>(seconds * info.samplerate); ++n) {
            const float v = 0.5f * static_cast<float>(
                                       std::sin(2 * std::numbers::pi * hz * n / info.samplerate));
            frames.push_back(v);
            frames.push_back(v);
        }
        // The vector holds interleaved left and right samples, so the frame count is half its
        // size.
        sf_writef_float(file, frames.data(), static_cast<sf_count_t>(frames.size() / 2));
        sf_close(file);
    }
    // The file is removed when the object is destroyed, including when a check fails early.
    ~ToneFile() { fs::remove(path); }
};

TEST(VirtualMicrophoneTest, DecodesRecordingsToMonoAtItsRate) {
    ToneFile tone(330.0, 0.5);
    const std::vector<float> samples = VirtualMicrophone::loadSamples(tone.path);
    // Half a second, converted to the microphone's rate, may differ from 0.5*kRate by up to 64
    // samples.
    EXPECT_NEAR(static_cast<double>(samples.size()), 0.5 * VirtualMicrophone::kRate, 64);
    EXPECT_NEAR(testsupport::estimateFrequency(samples, VirtualMicrophone::kRate), 330.0, 5.0);
    EXPECT_NEAR(testsupport::rms(samples), 0.5 / std::sqrt(2.0), 0.02);
    // A missing file throws std::runtime_error rather than returning an empty vector.
    EXPECT_THROW(VirtualMicrophone::loadSamples(tone.path.string() + ".missing"),
                 std::runtime_error);

    // whisper.cpp's speech sample, an MP3, as set-up keeps it.
    const auto jfk = testsupport::speechSample("jfk.mp3");
    // Without the kept MP3, only the MP3 part is skipped; the WAV checks above have already run.
    if (!jfk) GTEST_SKIP() << "set-up has not kept jfk.mp3";
    const std::vector<float> speech = VirtualMicrophone::loadSamples(*jfk);
    // The speech sample must decode to about 11 seconds at kRate.
    EXPECT_NEAR(static_cast<double>(speech.size()) / VirtualMicrophone::kRate, 11.0, 0.2);
    // An RMS above 0.02 shows that the decoded audio is not silence.
    EXPECT_GT(testsupport::rms(speech), 0.02);
}

TEST(VirtualMicrophoneTest, PlaysARecordingIntoTheCapture) {
    VirtualMicrophone mic;
    if (!mic.unavailableReason().empty())
        GTEST_SKIP() << "No virtual microphone: " << mic.unavailableReason();
    platform::audio::PortAudioAuthorization authorization;
    if (authorization.status() != platform::audio::AuthorizationStatus::authorized)
        GTEST_SKIP() << "PortAudio cannot open the virtual microphone on this machine";

    ToneFile tone(330.0, 1.0);
    // The recording waits until the capture receives, however slowly the engine starts.
    mic.hold();
    // The samples pass through loadSamples first, so they are played at the microphone's rate.
    mic.playSamples(VirtualMicrophone::loadSamples(tone.path), 0.2, 30.0);
    platform::audio::PortAudioEngine engine;
    const auto format = engine.inputFormat();
    ASSERT_GT(format.sampleRate, 0);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<float> captured;
    engine.installTap(1024, format, [&](const platform::audio::PcmBuffer& buffer) {
        std::vector<float> mono;
        platform::audio::mixToMono(buffer, mono);
        std::lock_guard lock(mutex);
        captured.insert(captured.end(), mono.begin(), mono.end());
        arrived.notify_all();
    });
    engine.prepare();
    engine.start();
    std::size_t enough = 0;
    {
        std::unique_lock lock(mutex);
        // Waits up to 60 s for the first buffer, then releases the held recording while still
        // holding the lock.
        ASSERT_TRUE(arrived.wait_for(lock, 60s, [&] { return !captured.empty(); }));
        mic.release();
        // 1.6 s more than what has already arrived covers the lead silence and the one-second
        // tone.
        enough = captured.size() + static_cast<std::size_t>(1.6 * format.sampleRate);
        ASSERT_TRUE(arrived.wait_for(lock, 60s, [&] { return captured.size() >= enough; }));
    }
    // The tap comes off first, then the engine stops, and only then does the writer stop.
    engine.removeTap();
    engine.stop();
    mic.stopWriter();

    std::lock_guard lock(mutex);
    const std::size_t window = static_cast<std::size_t>(format.sampleRate / 2);
    double best = 0;
    std::size_t bestAt = 0;
    // Slides a half-second window in quarter-window steps and keeps the loudest one as the heard
    // tone.
    for (std::size_t at = 0; at + window <= captured.size(); at += window / 4) {
        const double r = testsupport::rms({captured.begin() + at, captured.begin() + at + window});
        if (r > best) best = r, bestAt = at;
    }
    const std::vector<float> heard(captured.begin() + bestAt, captured.begin() + bestAt + window);
    // The tone must arrive at about its written level and at 330 Hz within 15 Hz.
    EXPECT_NEAR(best, 0.5 / std::sqrt(2.0), 0.08);
    EXPECT_NEAR(testsupport::estimateFrequency(heard, format.sampleRate), 330.0, 15.0);
}

}  // namespace
