/*
 * Tests AudioRecorder over fake audio hardware and a fake microphone authorization. Buffers
 * delivered to the current fake engine are mixed to mono as the mean of the channels. They are
 * converted to 16 kHz unless the hardware already runs at that rate, and gathered until
 * stopRecording hands them over. Further tests cover failed starts and their errors, duplicate and
 * idle calls, device changes during and after a recording, the permission mapping, and the rate
 * limit on level signals. A DebugLogger with logging on collects the recorder's messages, and
 * tests compare them with exact lines.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "TempDir.hpp"
#include "VirtualMicrophone.hpp"
#include "audio/FakeCaptureEngine.hpp"
#include "dictation/AudioRecorder.hpp"
#include "logging/DebugLogger.hpp"
#include "settings/UserDefaults.hpp"

using namespace parlowen;
using platform::audio::AudioFormat;
using platform::audio::AuthorizationStatus;
using platform::audio::FakeAudioHardware;
using platform::audio::FakeMicrophoneAuthorization;

namespace {

// Interleaved buffers of a tone: left at full amplitude, right at half, so the mono mix is
// 0.75 of the tone.
std::vector<float> stereoTone(size_t frames, size_t offset, double rate, double amplitude = 0.5) {
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        // A 440 Hz sine is indexed by the absolute frame offset + i, so buffers cut at any point
        // join without a phase jump.
        const float v = static_cast<float>(
            amplitude * std::sin(2 * std::numbers::pi * 440 * (offset + i) / rate));
        out[2 * i] = v;
        out[2 * i + 1] = v * 0.5f;
    }
    return out;
}

class AudioRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        defaults_->setBool(DebugLogger::kEnabledKey, true);
        logger_ = std::make_unique<DebugLogger>(dir_.path() / "support", defaults_);
    }

    // The recorder is built on first use from the current hw_ and auth_, so a test that replaces
    // them must reset recorder_ first.
    AudioRecorder& recorder() {
        if (!recorder_)
            recorder_ = std::make_unique<AudioRecorder>(hw_->factory(), auth_, *logger_);
        return *recorder_;
    }

    // Feeds seconds of 48 kHz stereo tone in 1024-frame buffers to the current engine.
    void feed(double seconds, double rate = 48000, std::uint32_t channels = 2) {
        const size_t total = static_cast<size_t>(seconds * rate);
        for (size_t pos = 0; pos < total; pos += 1024) {
            const size_t n = std::min<size_t>(1024, total - pos);
            // fed_ carries the frame count of earlier feeds, so the tone continues across calls. A
            // one-channel feed keeps only the left samples, at full amplitude.
            auto buffer = stereoTone(n, fed_ + pos, rate);
            if (channels == 1) {
                std::vector<float> mono(n);
                for (size_t i = 0; i < n; ++i) mono[i] = buffer[2 * i];
                buffer = mono;
            }
            hw_->current()->deliverInterleaved(buffer, channels);
        }
        fed_ += total;
    }

    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& e : logger_->readEntries()) out.push_back(e.message);
        return out;
    }
    bool logged(const std::string& text) {
        const auto all = messages();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    testsupport::TempDir dir_;
    std::shared_ptr<platform::settings::InMemoryDefaults> defaults_ =
        std::make_shared<platform::settings::InMemoryDefaults>();
    std::unique_ptr<DebugLogger> logger_;
    std::shared_ptr<FakeAudioHardware> hw_ = std::make_shared<FakeAudioHardware>();
    std::shared_ptr<FakeMicrophoneAuthorization> auth_ =
        std::make_shared<FakeMicrophoneAuthorization>();
    std::unique_ptr<AudioRecorder> recorder_;
    size_t fed_ = 0;
};

TEST_F(AudioRecorderTest, StereoAt48kBecomesSixteenKilohertzMonoOfTheChannelMean) {
    auto& r = recorder();
    r.startRecording();
    ASSERT_TRUE(r.isRecording());
    // The tap asks for 1024-frame buffers, the size feed delivers.
    EXPECT_EQ(hw_->current()->tapBufferSize(), 1024u);
    feed(3.0);
    // The expected peak of the mono mix is 0.75 × 0.5 = 0.375.
    EXPECT_NEAR(r.audioLevel(), 0.75 * 0.5, 0.01);  // peak of the mono mix, before conversion
    const auto samples = r.stopRecording();

    EXPECT_FALSE(r.isRecording());
    EXPECT_EQ(r.audioLevel(), 0.0f);
    // Three seconds at 16 kHz make 48000 samples. The tolerance covers what conversion adds or
    // loses at the edges.
    EXPECT_NEAR(static_cast<double>(samples.size()), 48000.0, 150.0);
    // Samples 8000 to 40000 span 0.5 s to 2.5 s, away from the start and end where conversion
    // settles.
    const std::vector<float> middle(samples.begin() + 8000, samples.begin() + 40000);
    EXPECT_NEAR(testsupport::estimateFrequency(middle, 16000), 440.0, 3.0);
    // The RMS of a sine is its peak over √2: 0.375 / 1.414 ≈ 0.265.
    EXPECT_NEAR(testsupport::rms(middle), 0.75 * 0.5 / std::sqrt(2.0), 0.01);

    const auto log = messages();
    const std::vector<std::string> expected{
        "Hardware format — channels: 2, sampleRate: 48000.0Hz",
        "Created converter 48000.0Hz → 16000.0Hz",
        "Recording started (hardware: 48000.0Hz → target: 16kHz)",
        fmt::format("Recording stopped: {} samples (3.0s)", samples.size()),
    };
    EXPECT_EQ(log, expected);
}

TEST_F(AudioRecorderTest, SixteenKilohertzHardwareAppendsTheMixUnchanged) {
    hw_->format = AudioFormat{16000, 2};
    auto& r = recorder();
    r.startRecording();
    const auto buffer = stereoTone(1000, 0, 16000);
    hw_->current()->deliverInterleaved(buffer, 2);
    const auto samples = r.stopRecording();
    ASSERT_EQ(samples.size(), 1000u);
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], (buffer[2 * i] + buffer[2 * i + 1]) / 2.0f);
    EXPECT_TRUE(logged("No conversion needed, hardware already at target rate"));
}

TEST_F(AudioRecorderTest, FailedStartsLeaveTheRecorderIdleWithTheirError) {
    struct Case {
        const char* name;
        std::function<void(FakeAudioHardware&, FakeMicrophoneAuthorization&)> setup;
        std::string error;
        std::string logLine;
    } cases[] = {
        {"no permission", [](auto&, auto& a) { a.current = AuthorizationStatus::denied; },
         "Microphone permission not granted", "startRecording: no mic permission"},
        {"no channels",
         [](auto& h, auto&) {
             h.format = {48000, 0};
         },
         "No microphone detected. Please connect an audio input device.",
         "Invalid input format, cannot record"},
        {"no rate",
         [](auto& h, auto&) {
             h.format = {0, 2};
         },
         "No microphone detected. Please connect an audio input device.",
         "Invalid input format, cannot record"},
        {"tap refused", [](auto& h, auto&) { h.tapThrows = true; },
         "Failed to install audio tap: required condition is false: format matches",
         "installTap failed: required condition is false: format matches"},
        {"engine refuses", [](auto& h, auto&) { h.startError = "Device busy"; },
         "Failed to start audio engine: Device busy",
         "Failed to start engine: AudioEngineError(code: -10868, message: \"Device busy\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds new fakes and resets the recorder so that it binds them. The setup then
        // breaks a single step of the start.
        hw_ = std::make_shared<FakeAudioHardware>();
        auth_ = std::make_shared<FakeMicrophoneAuthorization>();
        c.setup(*hw_, *auth_);
        logger_->clear();
        recorder_.reset();
        auto& r = recorder();
        r.startRecording();
        EXPECT_FALSE(r.isRecording());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(logged(c.logLine));
        // A case that fails before any engine exists leaves current() null.
        if (hw_->current() != nullptr) {
            EXPECT_FALSE(hw_->current()->isRunning());
        }
        // A stop after a failed start returns no samples.
        EXPECT_TRUE(r.stopRecording().empty());
    }
}

TEST_F(AudioRecorderTest, DuplicateStartIdleStopAndLateBuffersChangeNothing) {
    auto& r = recorder();
    // A stop with no recording returns nothing.
    EXPECT_TRUE(r.stopRecording().empty());
    EXPECT_TRUE(messages().empty()) << "an idle stop logs nothing";

    r.startRecording();
    feed(0.5);
    auto* engine = hw_->current();
    r.startRecording();
    EXPECT_EQ(hw_->current(), engine) << "the duplicate start must not rebuild the engine";
    EXPECT_TRUE(logged("Already recording, ignoring duplicate call"));
    feed(0.5);
    const auto samples = r.stopRecording();
    // Two halves of 0.5 s at 48 kHz become one second at 16 kHz, 16000 samples, so the duplicate
    // start dropped nothing.
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 150.0);

    // A buffer racing with the stop reaches the tap after it: ignored, level stays 0.
    engine->deliverLate(stereoTone(1024, 0, 48000), 2);
    EXPECT_EQ(r.audioLevel(), 0.0f);
    EXPECT_TRUE(r.stopRecording().empty());
}

TEST_F(AudioRecorderTest, DeviceChangeDuringRecordingContinuesIntoTheSameRecording) {
    auto& r = recorder();
    r.startRecording();
    feed(1.0);
    auto* first = hw_->current();
    // The new engine takes hw_->format when it is built, so the 44.1 kHz mono format must be in
    // place before the change fires.
    hw_->format = AudioFormat{44100, 1};
    first->fireConfigurationChange();  // without an event loop the hand-off runs inline

    ASSERT_TRUE(r.isRecording());
    ASSERT_NE(hw_->current(), nullptr);
    EXPECT_EQ(hw_->engines.size(), 1u) << "the old engine is gone";
    EXPECT_TRUE(hw_->current()->isRunning());
    // Resets the offset so the 44.1 kHz tone starts at phase zero.
    fed_ = 0;
    feed(1.0, 44100, 1);
    const auto samples = r.stopRecording();
    // One second before the change and one after make 32000 samples at 16 kHz. The tolerance is
    // doubled for the two converters.
    EXPECT_NEAR(static_cast<double>(samples.size()), 32000.0, 300.0);
    for (const char* line : {"Configuration change detected",
                             "Reconfiguring during active recording — recreating engine",
                             "Created converter 44100.0Hz → 16000.0Hz",
                             "Successfully reconfigured after hardware change"})
        EXPECT_TRUE(logged(line)) << line;
}

TEST_F(AudioRecorderTest, LostDeviceEndsTheRecordingButTheNextStopHandsOverItsSamples) {
    struct Case {
        const char* name;
        std::function<void(FakeAudioHardware&)> breakDevice;
        std::string error;
    } cases[] = {
        {"no input left",
         [](auto& h) {
             h.format = {0, 0};
         },
         "Failed to reconfigure audio after hardware change"},
        {"restart refused", [](auto& h) { h.startError = "Device gone"; },
         "Failed to restart after configuration change: Device gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw_ = std::make_shared<FakeAudioHardware>();
        recorder_.reset();
        auto& r = recorder();
        r.startRecording();
        fed_ = 0;
        feed(1.0);
        // One case leaves no input format; in the other the new engine refuses to start.
        c.breakDevice(*hw_);
        hw_->current()->fireConfigurationChange();
        EXPECT_FALSE(r.isRecording());
        EXPECT_EQ(r.error(), c.error);

        // The second of audio gathered before the failure survives: 16000 samples at 16 kHz.
        const auto samples = r.stopRecording();
        EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 150.0);
        EXPECT_TRUE(r.stopRecording().empty()) << "handed over once";
    }
}

TEST_F(AudioRecorderTest, DeviceChangeWhileIdleOnlyWaitsForTheNextStart) {
    auto& r = recorder();
    r.startRecording();
    feed(0.2);
    r.stopRecording();
    hw_->current()->fireConfigurationChange();
    EXPECT_TRUE(logged("Not recording, will pick up new device on next recording"));
    EXPECT_FALSE(r.isRecording());
    // A change while idle sets no error.
    EXPECT_EQ(r.error(), std::nullopt);
}

// The device's own thread keeps delivering while devices change under it: every swap of
// the converter must happen with the stream stopped.
TEST_F(AudioRecorderTest, ConverterSwapsNeverRaceWithTheAudioThread) {
    // A self-driven fake engine delivers buffers from its own thread.
    hw_->selfDriven = true;
    auto& r = recorder();
    r.startRecording();
    for (int i = 0; i < 200; ++i) {
        // Alternating formats make every change need a new converter.
        hw_->format = (i % 2 == 0) ? AudioFormat{44100, 2} : AudioFormat{48000, 2};
        // The pause lets the audio thread deliver buffers between changes.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        hw_->current()->fireConfigurationChange();
        ASSERT_TRUE(r.isRecording());
    }
    EXPECT_FALSE(r.stopRecording().empty());
}

TEST_F(AudioRecorderTest, PermissionStatusAndRequests) {
    // Restricted has no status of its own and reads as denied.
    const std::pair<AuthorizationStatus, MicrophonePermissionStatus> table[] = {
        {AuthorizationStatus::authorized, MicrophonePermissionStatus::authorized},
        {AuthorizationStatus::notDetermined, MicrophonePermissionStatus::notDetermined},
        {AuthorizationStatus::restricted, MicrophonePermissionStatus::denied},
        {AuthorizationStatus::denied, MicrophonePermissionStatus::denied},
    };
    auto& r = recorder();
    for (const auto& [platformStatus, status] : table) {
        auth_->current = platformStatus;
        r.checkPermission();
        EXPECT_EQ(r.permissionStatus(), status);
        EXPECT_EQ(r.hasPermission(), status == MicrophonePermissionStatus::authorized);
    }
    // A refused request sets the status to denied and leaves a text for the user.
    auth_->grantOnRequest = false;
    r.requestPermission();
    EXPECT_FALSE(r.hasPermission());
    EXPECT_EQ(r.permissionStatus(), MicrophonePermissionStatus::denied);
    EXPECT_EQ(r.error(), "Microphone access denied. Please check the input device in the sound settings.");
    auth_->grantOnRequest = true;
    r.requestPermission();
    EXPECT_TRUE(r.hasPermission());
    EXPECT_EQ(r.permissionStatus(), MicrophonePermissionStatus::authorized);
}

TEST_F(AudioRecorderTest, LevelReachesTheGuiThreadAtMostTenTimesASecond) {
    int argc = 1;
    char name[] = "audio_recorder_test";
    char* argv[] = {name, nullptr};
    // The level reaches this thread through the event loop, which needs an application object.
    QCoreApplication app(argc, argv);
    auto& r = recorder();
    int updates = 0;
    QObject::connect(&r, &AudioRecorder::audioLevelChanged, [&](float) { ++updates; });
    r.startRecording();
    QElapsedTimer timer;
    timer.start();
    // 0.5 s of buffers at their real pace, the level rising with each.
    for (int i = 1; i <= 24; ++i) {
        // 2048 interleaved values are 1024 stereo frames, about 21.3 ms at 48 kHz, so waiting
        // until i × 21 ms paces buffers at their real rate. Each buffer holds the constant 0.01 ×
        // i, so its level rises to 0.24.
        std::vector<float> buffer(2048, 0.01f * i);
        hw_->current()->deliverInterleaved(buffer, 2);
        const qint64 until = i * 21;
        while (timer.elapsed() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // The latest value of the last interval must arrive; a loaded machine may take longer,
    // which only means fewer updates, never more than one per 100 ms.
    while (timer.elapsed() < 60000 && r.audioLevel() != 0.24f)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 elapsed = timer.elapsed();
    EXPECT_GE(updates, 1);
    // At most one update per 100 ms: about 0.5 s of buffers allows at most 6.
    EXPECT_LE(updates, elapsed / 100 + 1);
    EXPECT_FLOAT_EQ(r.audioLevel(), 0.24f) << "the latest value of the interval wins";

    // A level still on its way when recording stops must not bring the meter back.
    hw_->current()->deliverInterleaved(std::vector<float>(2048, 0.9f), 2);
    r.stopRecording();
    const qint64 stoppedAt = timer.elapsed();
    while (timer.elapsed() < stoppedAt + 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The 0.9 level still on its way at stop is dropped, and the meter stays at 0.
    EXPECT_EQ(r.audioLevel(), 0.0f);
    // Destroys the recorder while the application object made in this test still exists.
    recorder_.reset();
}

}  // namespace
