#pragma once
// A private PulseAudio server whose default source is a pipe the test writes: a microphone
// with known content, reached by PortAudio through ALSA's PulseAudio plugin.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class VirtualMicrophone {
  public:
    static constexpr int kRate = 48000;

    VirtualMicrophone();
    ~VirtualMicrophone();
    VirtualMicrophone(const VirtualMicrophone&) = delete;
    VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

    // Empty when the server runs; otherwise why it could not be started (tests skip with it).
    const std::string& unavailableReason() const { return reason_; }

    // Starts writing, paced to real time: silence, a sine tone, silence.
    void play(double leadSilence, double toneHz, double toneSeconds, double amplitude,
              double tailSilence);
    // Starts writing, paced to real time: silence, the given samples (mono, at kRate), silence.
    void playSamples(std::vector<float> samples, double leadSilence, double tailSilence);
    // Decodes an audio file (anything libsndfile reads, MP3 included) to mono at kRate.
    // Throws std::runtime_error when the file cannot be read.
    static std::vector<float> loadSamples(const std::filesystem::path& file);
    // While held, what is played stops at the end of its lead silence and silence goes on, so
    // a capture that starts late, however slow the machine, misses none of the content. Call
    // before play, and release once the capture receives.
    void hold() { held_ = true; }
    void release() { held_ = false; }
    // Stops the writer (the source then delivers nothing: the device goes quiet for good).
    void stopWriter();
    // Stops the server: the device vanishes.
    void stopServer();

  private:
    // Writes samples 0..total; while held, stays silent at holdAt instead of going on.
    void startWriter(long total, long holdAt, std::function<float(long)> sampleAt);

    std::filesystem::path dir_;
    std::string reason_;
    pid_t server_ = -1;
    std::atomic<bool> writing_{false};
    std::atomic<bool> held_{false};
    std::thread writer_;
};

// A speech sample kept by set-up beside the built whisper.cpp (e.g. "jfk.mp3"); none when
// set-up has not placed it.
std::optional<std::filesystem::path> speechSample(const std::string& name);

// Frequency of a tone by zero crossings, and root mean square.
double estimateFrequency(const std::vector<float>& samples, double rate);
double rms(const std::vector<float>& samples);

}  // namespace testsupport
