// From the push-to-talk key press to the first sample the recorder keeps, beside opening a bare
// PortAudio stream with the same parameters, in the same run. A private Xvfb takes the key
// press (XTest, seen by the real XInput2 listener of the hotkey manager) and a private
// PulseAudio whose microphone plays a tone serves both sides. PortAudio is set up once before
// the rounds on both sides, as the application does at launch. After a warm-up the sides
// alternate which goes first; prints the medians and their ratio (goals: under 30 ms, and
// within 1.5x of the bare stream).
#include <QApplication>
#include <QTest>

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "BenchAudio.hpp"
#include "VirtualMicrophone.hpp"
#include "audio/AudioSystem.hpp"
#include "audio/PortAudioEngine.hpp"
#include "dictation/AudioRecorder.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "hotkeys/HotkeyEvent.hpp"
#include "logging/DebugLogger.hpp"
#include "settings/UserDefaults.hpp"

// Xlib's macros clash with Qt's names: after every Qt header.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include "XvfbServer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::audio::AudioFormat;
using platform::audio::CaptureEngine;
using platform::audio::PcmBuffer;

// X keycodes sent through XTestFakeKeyEvent; the combination is pressed with kSuperL first and
// completed by kAltL.
constexpr unsigned kSuperL = 133, kAltL = 64;
// The warm-up rounds run both sides and discard their results, and each side then collects kRounds
// samples, so each median is taken over 15 values.
constexpr int kWarmUp = 2, kRounds = 15;

// Gives milliseconds as a double: two points 12,500 µs apart give 12.5.
double msSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// The real engine, with the moment its first buffer reached a recording recorder noted.
class TimedEngine final : public CaptureEngine {
  public:
    // Both pointers are read on every buffer. recorder is a pointer to a pointer because the
    // recorder builds its first engine during its own construction, before main assigns
    // recorderView, so *recorder_ can still be null when buffers start arriving.
    TimedEngine(std::atomic<Clock::rep>* first, const parlowen::AudioRecorder* const* recorder)
        : first_(first), recorder_(recorder) {}
    AudioFormat inputFormat() override { return engine_.inputFormat(); }
    void installTap(std::uint32_t size, AudioFormat format, TapBlock block) override {
        // The recorder's block runs first and the stamp comes after it. compare_exchange from 0
        // keeps only the first buffer delivered while the recorder reports recording. Buffers that
        // arrive while idle never stamp.
        engine_.installTap(size, format, [this, block = std::move(block)](const PcmBuffer& b) {
            block(b);
            // Reset on every call, because a failed compare_exchange writes the current value into
            // none.
            Clock::rep none = 0;
            if (*recorder_ && (*recorder_)->isRecording())
                first_->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        });
    }
    // The remaining overrides forward straight to the PortAudio engine, so both sides use the same
    // stream code.
    void removeTap() override { engine_.removeTap(); }
    void prepare() override { engine_.prepare(); }
    void start() override { engine_.start(); }
    void stop() override { engine_.stop(); }
    bool isRunning() const override { return engine_.isRunning(); }
    void setConfigurationChangeHandler(std::function<void()> handler) override {
        engine_.setConfigurationChangeHandler(std::move(handler));
    }

  private:
    platform::audio::PortAudioEngine engine_;
    std::atomic<Clock::rep>* first_;
    const parlowen::AudioRecorder* const* recorder_;
};

// Holds the same first-buffer stamp for the bare side, as steady_clock ticks with 0 meaning none
// yet. It is a global because the stream's user data is nullptr.
std::atomic<Clock::rep> g_bareFirst{0};

// Runs on PortAudio's callback thread and stamps only the first callback of each stream. It
// returns paContinue, so the stream keeps running until Pa_StopStream.
int bareCallback(const void*, void*, unsigned long, const PaStreamCallbackTimeInfo*,
                 PaStreamCallbackFlags, void*) {
    Clock::rep none = 0;
    g_bareFirst.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    return paContinue;
}

// Opening, starting and the first buffer of a stream as the engine opens it.
double bareStreamOnce() {
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters in{};
    in.device = device;
    // The stream uses at most two channels, with the device's default rate, its low input latency
    // and the recorder's buffer size.
    in.channelCount = std::min(info->maxInputChannels, 2);
    in.sampleFormat = paFloat32 | paNonInterleaved;
    in.suggestedLatency = info->defaultLowInputLatency;
    // Cleared before the clock starts, so a stamp left from the previous round is never read.
    g_bareFirst = 0;
    // The bare interval starts before Pa_OpenStream, so it covers opening, starting and the first
    // callback.
    const auto start = Clock::now();
    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, &in, nullptr, info->defaultSampleRate,
                      parlowen::AudioRecorder::audioBufferSize, paNoFlag, &bareCallback,
                      nullptr) != paNoError ||
        Pa_StartStream(stream) != paNoError) {
        std::fprintf(stderr, "bare stream did not start\n");
        std::exit(1);
    }
    // qWaitFor keeps the Qt event loop running while polling for up to 5000 ms. A timeout ends the
    // whole process.
    if (!QTest::qWaitFor([] { return g_bareFirst.load() != 0; }, 5000)) {
        std::fprintf(stderr, "the bare stream captured nothing\n");
        std::exit(1);
    }
    // The stored tick count becomes a time_point again. This is valid because both times come from
    // the same steady clock.
    const double ms = msSince(start, Clock::time_point(Clock::duration(g_bareFirst.load())));
    // The stream is stopped and closed each round, so every bare round opens a new one.
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    // A missing virtual microphone counts as a skip and exits 0, not as a failure.
    testsupport::VirtualMicrophone microphone;
    if (!microphone.unavailableReason().empty()) {
        std::printf("skipped: no virtual microphone (%s)\n",
                    microphone.unavailableReason().c_str());
        return 0;
    }
    parlowen::testing::XvfbServer xvfb;
    if (!xvfb.use()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    // Set before QApplication is constructed, because the platform plugin is chosen there.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication application(argc, argv);
    microphone.play(0.0, 440.0, 600.0, 0.3, 0.0);

    // The logger's folder is removed after the rounds.
    const auto logFolder = std::filesystem::temp_directory_path() / "start-latency-bench-log";
    parlowen::DebugLogger logger(logFolder,
                                 std::make_shared<platform::settings::InMemoryDefaults>());
    // This is the stamp the TimedEngine instances write, and appOnce clears it before each press.
    std::atomic<Clock::rep> first{0};
    const parlowen::AudioRecorder* recorderView = nullptr;
    // As at launch: the recorder and its first engine set PortAudio up before any key press.
    parlowen::AudioRecorder recorder(
        [&] { return std::make_unique<TimedEngine>(&first, &recorderView); },
        std::make_shared<platform::audio::PortAudioAuthorization>(), logger);
    // Only from this point can taps see the recorder and stamp.
    recorderView = &recorder;
    if (!recorder.hasPermission()) {
        std::fprintf(stderr, "the virtual microphone cannot be opened\n");
        return 1;
    }

    parlowen::GlobalHotkeyManager hotkeys;
    // Hotkey events arrive on the Qt thread and map directly onto the recorder's start and stop.
    QObject::connect(&hotkeys, &parlowen::GlobalHotkeyManager::hotkeyEvent,
                     [&](parlowen::HotkeyEvent event) {
                         if (event == parlowen::HotkeyEvent::startRecording)
                             recorder.startRecording();
                         else if (event == parlowen::HotkeyEvent::stopRecording)
                             recorder.stopRecording();
                     });
    hotkeys.startListening();
    // A separate X connection, used only to inject keys through XTest.
    Display* x = XOpenDisplay(xvfb.display()->c_str());
    if (!x || !QTest::qWaitFor([&] { return hotkeys.isListening(); }, 5000)) {
        std::fprintf(stderr, "the key listener did not start\n");
        return 1;
    }
    QTest::qWait(300);

    // XSync waits until the server has handled the fake event, so the event is queued before the
    // next step runs.
    const auto key = [&](unsigned code, bool down) {
        XTestFakeKeyEvent(x, code, down ? True : False, CurrentTime);
        XSync(x, False);
    };
    const auto appOnce = [&]() -> double {
        first = 0;
        // kSuperL goes down 50 ms before the clock starts, so the interval begins at the press
        // that completes the combination.
        key(kSuperL, true);
        QTest::qWait(50);
        const auto pressed = Clock::now();
        key(kAltL, true);  // completes the combination
        if (!QTest::qWaitFor([&] { return first.load() != 0; }, 5000)) {
            std::fprintf(stderr, "no sample was captured\n");
            std::exit(1);
        }
        // The interval spans hotkey detection, signal delivery, startRecording and the engine's
        // first buffer while recording.
        const double ms = msSince(pressed, Clock::time_point(Clock::duration(first.load())));
        // Releasing the keys is expected to send stopRecording. The wait makes each round start
        // with the recorder idle.
        key(kAltL, false);
        key(kSuperL, false);
        if (!QTest::qWaitFor([&] { return !recorder.isRecording(); }, 5000)) {
            std::fprintf(stderr, "the recording did not stop\n");
            std::exit(1);
        }
        return ms;
    };

    for (int i = 0; i < kWarmUp; ++i) {
        appOnce();
        QTest::qWait(200);
        bareStreamOnce();
        QTest::qWait(200);
    }
    std::vector<double> app, bare;
    // Even rounds run the app first and odd rounds the bare stream first, so of 15 rounds the app
    // leads 8 and the bare side leads 7.
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            app.push_back(appOnce());
            QTest::qWait(200);
            bare.push_back(bareStreamOnce());
        } else {
            bare.push_back(bareStreamOnce());
            QTest::qWait(200);
            app.push_back(appOnce());
        }
        QTest::qWait(200);
    }
    // Listening, the X connection and the tone writer are torn down before the results are
    // printed.
    hotkeys.stopListening();
    XCloseDisplay(x);
    microphone.stopWriter();
    std::filesystem::remove_all(logFolder);

    const double appMedian = bench_support::median(app), bareMedian = bench_support::median(bare);
    // For example, medians of 24 ms and 18 ms give 1.33: the ratio goal is met, and so is the 30
    // ms goal.
    const double ratio = appMedian / bareMedian;
    std::printf(
        "key press to first captured sample, median of %d: Parlowen %.1f ms (min %.1f, max "
        "%.1f); bare PortAudio stream open to first sample %.1f ms (min %.1f, max %.1f)\n",
        kRounds, appMedian, *std::min_element(app.begin(), app.end()),
        *std::max_element(app.begin(), app.end()), bareMedian,
        *std::min_element(bare.begin(), bare.end()), *std::max_element(bare.begin(), bare.end()));
    std::printf("ratio %.2fx (goal <= 1.5x): %s; Parlowen under 30 ms: %s\n", ratio,
                ratio <= 1.5 ? "met" : "NOT met", appMedian < 30.0 ? "met" : "NOT met");
    // Missed goals still exit 0. Only the failures above exit 1.
    return 0;
}
