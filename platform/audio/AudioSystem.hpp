#pragma once
// PortAudio for the whole process. Initialising it enumerates every device (each of ALSA's
// plugin devices, and a probe for a JACK server), which takes 100 ms and more: done once, not
// at each recording. When the set of sound cards has changed since, or a device was lost, the
// next use rescans, so a recording still starts from the devices present now.
//
// ALSA and JACK print their messages (dozens per scan, most about devices this machine does not
// have) to standard error; they go to the diagnostics handler instead.
#include <cstdint>
#include <functional>
#include <string>

namespace platform::audio {

// Receives ALSA's and JACK's messages, with the library's name ("ALSA", "JACK"), on whatever
// thread the library reports from. While none is set they are dropped.
using DiagnosticsHandler =
    std::function<void(const std::string& library, const std::string& message)>;
void setDiagnosticsHandler(DiagnosticsHandler handler);

// Points ALSA's and JACK's message hooks at the handler; the first use of PortAudio does it.
void routeLibraryDiagnostics();

// One user of PortAudio (an engine, a device probe): PortAudio is initialised while any user
// lives and stays so after the last one, until a rescan is due. A rescan happens only while
// there is no other user, so device indices and streams of a user stay valid for its life.
class AudioSystemUse {
  public:
    AudioSystemUse();
    ~AudioSystemUse();
    AudioSystemUse(const AudioSystemUse&) = delete;
    AudioSystemUse& operator=(const AudioSystemUse&) = delete;

    // PortAudio's error code of the initialisation (0 when it is usable).
    int error() const { return error_; }
    bool ok() const { return error_ == 0; }

  private:
    int error_ = 0;
};

namespace audio_system {
// The next use rescans the devices (a device was lost or could not be opened).
void markDevicesStale();
// How many times PortAudio has enumerated the devices in this process.
std::uint64_t scanCount();
// The sound cards present now, as ALSA numbers them ("0,1"); cheap, no device is opened.
std::string soundCards();
}  // namespace audio_system

}  // namespace platform::audio
