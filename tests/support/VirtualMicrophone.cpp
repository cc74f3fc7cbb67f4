/*
 * Stands up a private PulseAudio server and feeds its default source from a thread that writes
 * float samples into a FIFO at real-time pace. The constructor checks for the tools, makes a
 * temporary folder, points HOME and the PULSE_ variables into it, writes a start-up script and
 * waits until the server answers and the FIFO exists; every failure leaves a reason in reason_.
 * play and playSamples turn their content into a per-sample function for startWriter, whose thread
 * shares writing_ and held_ with the caller. The destructor stops the writer before the server,
 * then deletes the folder.
 */
#include "VirtualMicrophone.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include <samplerate.h>
#include <sndfile.h>

#include "TestPaths.hpp"

// posix_spawnp passes this environment on, so pulseaudio and pactl see the PULSE_ variables the
// constructor sets before spawning them.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Splits PATH on ':' and checks each entry for an executable `program`; empty entries are skipped
// rather than read as the current folder, so "/usr/bin::/bin" checks only /usr/bin and /bin.
bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string all(path);
    size_t start = 0;
    while (start <= all.size()) {
        const size_t end = all.find(':', start);
        const std::string dir =
            all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// argv points into the strings of `args`, which only need to live for this call; with `quiet`,
// stdout and stderr go to /dev/null. Returns the child's pid, or -1 when posix_spawnp reports an
// error.
pid_t spawn(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Returns the child's exit code, or -1 when it could not be spawned or did not exit normally.
int runQuiet(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args, true);
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

VirtualMicrophone::VirtualMicrophone() {
    if (!onPath("pulseaudio") || !onPath("pactl")) {
        reason_ = "pulseaudio and pactl are not installed (packages pulseaudio, pulseaudio-utils)";
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "vmic-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        reason_ = "cannot create a temporary folder";
        return;
    }
    dir_ = pattern;
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "state");
    // Everything the server and its clients use lives in the test's own folder.
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (dir_ / "run").c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "run" / "native").string()).c_str(), 1);
    {
        std::ofstream script(dir_ / "vmic.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
               << (dir_ / "run" / "native").string() << "\n"
               << "load-module module-pipe-source source_name=vmic file="
               << (dir_ / "mic.fifo").string() << " format=float32le rate=" << kRate
               << " channels=1\n"
               << "set-default-source vmic\n";
    }
    // --daemonize=no keeps pulseaudio as this process's child, so server_ is its pid for waitpid
    // and kill; -n skips the default script and -F runs vmic.pa instead.
    server_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F",
                     (dir_ / "vmic.pa").string()},
                    true);
    if (server_ < 0) {
        reason_ = "pulseaudio could not be started";
        return;
    }
    // Ready means both that pactl reaches the server and that the pipe source has made mic.fifo.
    // An early exit is caught with WNOHANG, and server_ is reset so stopServer does not signal a
    // reaped pid.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (runQuiet({"pactl", "info"}) == 0 && fs::exists(dir_ / "mic.fifo")) return;
        int status = 0;
        if (::waitpid(server_, &status, WNOHANG) == server_) {
            server_ = -1;
            reason_ = "pulseaudio exited at start (this machine does not allow a private server)";
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    reason_ = "pulseaudio did not answer within 60 s";
}

// The writer goes first because its thread writes into mic.fifo inside dir_.
VirtualMicrophone::~VirtualMicrophone() {
    stopWriter();
    stopServer();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

// Lengths are truncated to whole samples: with 0.5 s lead, 1 s tone and 0.25 s tail at 48000 Hz,
// total is 84000, the tone spans 24000..71999 and the hold point is 24000. The sine uses the
// absolute index n, so its phase at the tone's start is not zero.
void VirtualMicrophone::play(double leadSilence, double toneHz, double toneSeconds,
                             double amplitude, double tailSilence) {
    const auto total = static_cast<long>((leadSilence + toneSeconds + tailSilence) * kRate);
    const auto toneStart = static_cast<long>(leadSilence * kRate);
    const auto toneEnd = toneStart + static_cast<long>(toneSeconds * kRate);
    startWriter(total, toneStart, [=](long n) {
        return (n >= toneStart && n < toneEnd)
                   ? static_cast<float>(amplitude *
                                        std::sin(2 * std::numbers::pi * toneHz * n / kRate))
                   : 0.0f;
    });
}

// The samples are moved into the lambda; the hold point is the start of the content.
void VirtualMicrophone::playSamples(std::vector<float> samples, double leadSilence,
                                    double tailSilence) {
    const auto start = static_cast<long>(leadSilence * kRate);
    const auto count = static_cast<long>(samples.size());
    const auto total = start + count + static_cast<long>(tailSilence * kRate);
    startWriter(total, start, [start, count, samples = std::move(samples)](long n) {
        return (n >= start && n < start + count) ? samples[static_cast<std::size_t>(n - start)]
                                                 : 0.0f;
    });
}

// stopWriter first joins any earlier thread, so only one writer runs; writing_ is set before the
// new thread starts so its loop does not end at once.
void VirtualMicrophone::startWriter(long total, long holdAt, std::function<float(long)> sampleAt) {
    stopWriter();
    writing_ = true;
    writer_ = std::thread([=, this, sampleAt = std::move(sampleAt)] {
        // With O_NONBLOCK, opening a FIFO for writing fails when no reader has it open; the thread
        // then ends without writing.
        const int fd = ::open((dir_ / "mic.fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return;
        constexpr int block = kRate / 100;  // 10 ms
        std::vector<float> buf(block);
        auto next = std::chrono::steady_clock::now();
        // Each pass makes one 480-sample block. Holding starts when the next block would pass
        // holdAt: with holdAt 24000 the block at 23520 still plays and pos stops at 24000; the
        // held block is zeros and pos does not move. The last block can run past total, where both
        // sample functions return 0.
        for (long pos = 0; pos < total && writing_;) {
            const bool holding = held_ && pos + block > holdAt;
            for (int i = 0; i < block; ++i) buf[i] = holding ? 0.0f : sampleAt(pos + i);
            if (!holding) pos += block;
            // A full pipe means nobody reads yet: drop the block, as a live microphone would.
            [[maybe_unused]] const auto written =
                ::write(fd, buf.data(), buf.size() * sizeof(float));
            // The deadline advances from a fixed start, so time spent filling and writing does not
            // make the pace drift.
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
    });
}

// Averages all channels into mono, then resamples with libsamplerate only when the file's rate
// differs. The output is sized with 64 frames spare and cut to the frames generated: one second at
// 16000 Hz gives ratio 3, a 48064-frame buffer, about 48000 kept.
std::vector<float> VirtualMicrophone::loadSamples(const fs::path& file) {
    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    if (!sound)
        throw std::runtime_error("cannot read " + file.string() + ": " + sf_strerror(nullptr));
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                   static_cast<std::size_t>(info.channels));
    const sf_count_t frames = sf_readf_float(sound, interleaved.data(), info.frames);
    sf_close(sound);
    // sf_readf_float may return fewer frames than info.frames reported; only those read are used.
    std::vector<float> mono(static_cast<std::size_t>(frames));
    for (sf_count_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (int c = 0; c < info.channels; ++c) sum += interleaved[f * info.channels + c];
        mono[static_cast<std::size_t>(f)] = sum / static_cast<float>(info.channels);
    }
    if (info.samplerate == kRate) return mono;
    std::vector<float> resampled(
        static_cast<std::size_t>(static_cast<double>(mono.size()) * kRate / info.samplerate + 64));
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(mono.size());
    data.data_out = resampled.data();
    data.output_frames = static_cast<long>(resampled.size());
    data.src_ratio = static_cast<double>(kRate) / info.samplerate;
    if (const int error = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1)) {
        throw std::runtime_error(std::string("cannot resample: ") + src_strerror(error));
    }
    resampled.resize(static_cast<std::size_t>(data.output_frames_gen));
    return resampled;
}

// Returns none when set-up has not placed the file.
std::optional<fs::path> speechSample(const std::string& name) {
    const fs::path path = fs::path(::testsupport::speechSamplesDir()) / name;
    if (!fs::exists(path)) return std::nullopt;
    return path;
}

// Clearing writing_ ends the writer at its next block check; join waits for it, and calling this
// again is harmless.
void VirtualMicrophone::stopWriter() {
    writing_ = false;
    if (writer_.joinable()) writer_.join();
}

// server_ is reset after waiting, so a second call does nothing.
void VirtualMicrophone::stopServer() {
    if (server_ > 0) {
        ::kill(server_, SIGTERM);
        int status = 0;
        ::waitpid(server_, &status, 0);
        server_ = -1;
    }
}

// A tone crosses zero twice per cycle: one second of 440 Hz at 48000 Hz gives about 880 sign
// changes, so 880 / 2 / 1 s ≈ 440. Zero counts as non-negative.
double estimateFrequency(const std::vector<float>& samples, double rate) {
    if (samples.size() < 2) return 0;
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    return crossings / 2.0 / (samples.size() / rate);
}

// Squares are summed in double to keep precision over long buffers.
double rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float v : samples) sum += double(v) * v;
    return std::sqrt(sum / samples.size());
}

}  // namespace testsupport
