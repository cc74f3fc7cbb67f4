// PortAudio is set up once for the process and rescanned only when the devices may have
// changed; ALSA's and JACK's messages go to our handler, never to standard error.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "VirtualMicrophone.hpp"
#include "audio/AudioSystem.hpp"
#include "audio/PortAudioEngine.hpp"

namespace platform::audio {
namespace {

TEST(AudioSystemTest, RecordingsShareOneDeviceScanUntilTheDevicesMayHaveChanged) {
    testsupport::VirtualMicrophone mic;
    if (!mic.unavailableReason().empty())
        GTEST_SKIP() << "No virtual microphone: " << mic.unavailableReason();
    const auto fresh = [] {
        audio_system::markDevicesStale();
        PortAudioEngine engine;
        return engine.inputFormat();
    }();
    if (fresh.channelCount == 0) GTEST_SKIP() << "PortAudio does not see the virtual microphone";
    const auto scans = audio_system::scanCount();

    // One engine per recording, as the recorder makes them: no new scan.
    for (int recording = 0; recording < 3; ++recording) {
        PortAudioEngine engine;
        EXPECT_EQ(engine.inputFormat(), fresh);
        EXPECT_EQ(PortAudioAuthorization().status(), AuthorizationStatus::authorized);
    }
    EXPECT_EQ(audio_system::scanCount(), scans);

    // A lost device: the next engine looks again, but never under one still in use.
    {
        PortAudioEngine inUse;
        (void)inUse.inputFormat();
        audio_system::markDevicesStale();
        PortAudioEngine beside;
        EXPECT_EQ(beside.inputFormat(), fresh);
        EXPECT_EQ(audio_system::scanCount(), scans);
    }
    PortAudioEngine next;
    EXPECT_EQ(next.inputFormat(), fresh);
    EXPECT_EQ(audio_system::scanCount(), scans + 1);
}

// Runs a device scan in a child whose standard error is a pipe; returns what the child printed
// there and how many messages reached the handler.
struct ScanOutput {
    std::string standardError;
    int handled = -1;
};

ScanOutput scanInChild() {
    int err[2], result[2];
    if (pipe(err) != 0 || pipe(result) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(result[0]);
        static std::atomic<int> handled{0};
        setDiagnosticsHandler([](const std::string&, const std::string&) { ++handled; });
        audio_system::markDevicesStale();
        {
            PortAudioEngine engine;
            (void)engine.inputFormat();
        }
        (void)PortAudioAuthorization().status();
        const std::string count = std::to_string(handled.load());
        (void)!write(result[1], count.data(), count.size());
        _exit(0);
    }
    close(err[1]);
    close(result[1]);
    ScanOutput out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) out.standardError.append(buffer, n);
    std::string count;
    while ((n = read(result[0], buffer, sizeof buffer)) > 0) count.append(buffer, n);
    close(err[0]);
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!count.empty()) out.handled = std::stoi(count);
    return out;
}

TEST(AudioSystemTest, AlsaAndJackMessagesReachTheHandlerNotStandardError) {
    const ScanOutput out = scanInChild();
    ASSERT_GE(out.handled, 0) << "the child did not finish";
    EXPECT_EQ(out.standardError, "");
    // A machine whose ALSA and JACK have nothing to say proves nothing about the routing.
    if (out.handled == 0 && out.standardError.empty())
        GTEST_SKIP() << "ALSA and JACK reported nothing during the scan";
    EXPECT_GT(out.handled, 0);
}

}  // namespace
}  // namespace platform::audio
