// Capture through the real PortAudio path from a private PulseAudio server's pipe source.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "VirtualMicrophone.hpp"
#include "audio/Mixdown.hpp"
#include "audio/PortAudioEngine.hpp"

using namespace std::chrono_literals;
using platform::audio::AuthorizationStatus;
using platform::audio::PcmBuffer;
using platform::audio::PortAudioAuthorization;
using platform::audio::PortAudioEngine;

namespace {

// Gathers the mono samples and the frame count of every tap buffer; the mutex guards both against
// the test's reads while capture runs.
struct Capture {
    std::mutex mutex;
    std::vector<float> mono;
    std::vector<std::uint32_t> frameLengths;
    void add(const PcmBuffer& buffer) {
        // Mixing happens before the lock is taken, so the lock covers only the appends.
        std::vector<float> m;
        platform::audio::mixToMono(buffer, m);
        std::lock_guard lock(mutex);
        mono.insert(mono.end(), m.begin(), m.end());
        frameLengths.push_back(buffer.frameLength);
    }
};

TEST(PortAudioCaptureTest, ToneFromVirtualMicrophoneArrivesInTapBuffersAndLossIsNoticed) {
    testsupport::VirtualMicrophone mic;
    if (!mic.unavailableReason().empty())
        GTEST_SKIP() << "No virtual microphone: " << mic.unavailableReason();

    PortAudioAuthorization authorization;
    const auto status = authorization.status();
    // Any status other than authorized skips the test rather than failing it, since the machine
    // cannot open the device.
    if (status != AuthorizationStatus::authorized)
        GTEST_SKIP() << "PortAudio cannot open the virtual microphone through ALSA's PulseAudio "
                        "plugin on this machine (status "
                     << static_cast<int>(status) << ")";

    // The tone waits until the capture receives, however slowly the engine starts; a long
    // tail of silence keeps the device live, and the writer is stopped explicitly below.
    mic.hold();
    mic.play(0.2, 440.0, 1.5, 0.5, 30.0);
    PortAudioEngine engine(PortAudioEngine::Options{std::chrono::milliseconds(600), 50ms, 2});
    const auto format = engine.inputFormat();
    ASSERT_GT(format.sampleRate, 0);
    ASSERT_GE(format.channelCount, 1u);

    Capture capture;
    std::mutex changeMutex;
    std::condition_variable changeCv;
    bool changed = false;
    // The flag is set under changeMutex and the condition variable is notified, so the wait
    // further below wakes when a change is reported.
    engine.setConfigurationChangeHandler([&] {
        std::lock_guard lock(changeMutex);
        changed = true;
        changeCv.notify_all();
    });
    engine.installTap(1024, format, [&](const PcmBuffer& b) { capture.add(b); });
    engine.prepare();
    engine.start();
    ASSERT_TRUE(engine.isRunning());
    // Reads the sample count under the capture lock.
    const auto captured = [&] {
        std::lock_guard lock(capture.mutex);
        return capture.mono.size();
    };
    // Polls every 20 ms for up to 60 s and returns whether the count reached frames.
    const auto waitForCapture = [&](std::size_t frames) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (captured() < frames && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return captured() >= frames;
    };
    // The first buffer proves the device is live; only then is the held tone let go.
    ASSERT_TRUE(waitForCapture(1));
    mic.release();
    // The lead silence, the tone and a little more, all received by a live device.
    ASSERT_TRUE(waitForCapture(captured() + static_cast<std::size_t>(2.0 * format.sampleRate)));
    {
        std::lock_guard lock(changeMutex);
        EXPECT_FALSE(changed) << "a live device must not be reported as changed";
    }

    // The device goes away: the server stops. The engine must notice by itself.
    mic.stopWriter();
    mic.stopServer();
    {
        std::unique_lock lock(changeMutex);
        // Waits up to 60 s for the engine to call the change handler on its own.
        EXPECT_TRUE(changeCv.wait_for(lock, 60s, [&] { return changed; }))
            << "lost device was not reported";
    }
    // The tap is removed before the engine stops.
    engine.removeTap();
    engine.stop();

    std::lock_guard lock(capture.mutex);
    ASSERT_FALSE(capture.frameLengths.empty());
    // Every buffer except the last must have the requested 1024 frames; the last may be short.
    for (size_t i = 0; i + 1 < capture.frameLengths.size(); ++i)
        EXPECT_EQ(capture.frameLengths[i], 1024u);
    // Find the tone: the loudest 0.5 s window.
    const size_t window = static_cast<size_t>(format.sampleRate / 2);
    ASSERT_GT(capture.mono.size(), window);
    double best = 0;
    size_t bestAt = 0;
    for (size_t at = 0; at + window <= capture.mono.size(); at += window / 4) {
        const double r =
            testsupport::rms({capture.mono.begin() + at, capture.mono.begin() + at + window});
        // Only a strictly louder window replaces the best, so the first of equal windows is kept.
        if (r > best) best = r, bestAt = at;
    }
    const std::vector<float> tone(capture.mono.begin() + bestAt,
                                  capture.mono.begin() + bestAt + window);
    // 0.08 around 0.354 allows for the level the capture path delivers.
    EXPECT_NEAR(best, 0.5 / std::sqrt(2.0), 0.08);
    EXPECT_NEAR(testsupport::estimateFrequency(tone, format.sampleRate), 440.0, 15.0);
}

}  // namespace
