/*
 * Sends ALSA's and JACK's library messages to one process-wide handler, and counts the live users
 * of one process-wide PortAudio. Each AudioSystemUse takes the shared System under its mutex.
 * PortAudio is terminated and initialised again only when there are no users and either the card
 * list from soundCards differs from the one saved at the last initialisation or markDevicesStale
 * was called. Both singletons are leaked on purpose so late reports and late users still find
 * them. The message hooks are installed before the first Pa_Initialize, so the scan's own messages
 * already reach the handler.
 */
#include "audio/AudioSystem.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace platform::audio {

namespace {

// The mutex is held while the handler runs, so handler calls never overlap and
// setDiagnosticsHandler waits for a message being delivered.
struct Diagnostics {
    std::mutex mutex;
    DiagnosticsHandler handler;
};

Diagnostics& diagnostics() {
    // Never destroyed: the libraries may report while the process exits.
    static auto* instance = new Diagnostics;
    return *instance;
}

// Trailing line ends are stripped: "no such card\n" arrives as "no such card". A message made only
// of line ends is dropped.
void forward(const char* library, std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    if (message.empty()) return;
    auto& d = diagnostics();
    std::lock_guard lock(d.mutex);
    if (d.handler) d.handler(library, message);
}

extern "C" void alsaMessage(const char* file, int line, const char* function, int err,
                            const char* format, ...) {
    // vsnprintf truncates longer messages to 1023 characters plus the terminator.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The form ALSA itself prints.
    std::string message = std::string(file ? file : "?") + ":" + std::to_string(line) + ":(" +
                          (function ? function : "?") + ") " + text;
    if (err != 0) message += std::string(": ") + snd_strerror(err);
    forward("ALSA", std::move(message));
}

// A null message becomes empty, which forward drops.
extern "C" void jackMessage(const char* message) { forward("JACK", message ? message : ""); }

// The process's PortAudio. Never destroyed: PortAudio stays initialised until the process
// ends, as streams may still be closing then.
struct System {
    std::mutex mutex;
    bool initialized = false;
    // Stays paNotInitialized until the first user tries Pa_Initialize.
    int error = paNotInitialized;
    int users = 0;
    bool stale = false;
    std::string cards;
    // Counts every Pa_Initialize attempt, failed ones included.
    std::uint64_t scans = 0;
};

System& systemState() {
    static auto* instance = new System;
    return *instance;
}

}  // namespace

void setDiagnosticsHandler(DiagnosticsHandler handler) {
    // Installs the hooks first, so the handler receives messages even before PortAudio is first
    // used.
    routeLibraryDiagnostics();
    auto& d = diagnostics();
    std::lock_guard lock(d.mutex);
    d.handler = std::move(handler);
}

void routeLibraryDiagnostics() {
    static std::once_flag once;
    // call_once installs the hooks once per process; later calls do nothing.
    std::call_once(once, [] {
        snd_lib_error_set_handler(&alsaMessage);
        jack_set_error_function(&jackMessage);
        jack_set_info_function(&jackMessage);
    });
}

AudioSystemUse::AudioSystemUse() {
    routeLibraryDiagnostics();
    auto& s = systemState();
    std::lock_guard lock(s.mutex);
    // Example: initialised with cards "0", then a USB microphone appears and soundCards returns
    // "0,1"; the next lone user terminates and rescans.
    if (s.users == 0 && s.initialized) {
        // Alone: the device list may be renewed without pulling it from under anyone.
        const std::string cards = audio_system::soundCards();
        if (s.stale || cards != s.cards) {
            Pa_Terminate();
            s.initialized = false;
        }
    }
    // Also retries after a failed Pa_Initialize, since initialized stayed false; each retry counts
    // as a scan.
    if (!s.initialized) {
        s.cards = audio_system::soundCards();
        s.error = Pa_Initialize();
        s.initialized = s.error == paNoError;
        s.stale = false;
        ++s.scans;
    }
    // Copied once: this user keeps the result of the initialisation it saw.
    error_ = s.error;
    ++s.users;
}

AudioSystemUse::~AudioSystemUse() {
    auto& s = systemState();
    std::lock_guard lock(s.mutex);
    // The last user leaving does not terminate PortAudio.
    --s.users;
}

namespace audio_system {

void markDevicesStale() {
    auto& s = systemState();
    std::lock_guard lock(s.mutex);
    s.stale = true;
}

std::uint64_t scanCount() {
    auto& s = systemState();
    std::lock_guard lock(s.mutex);
    return s.scans;
}

std::string soundCards() {
    std::string cards;
    int card = -1;
    // Starting from -1, snd_card_next yields each card index in ascending order and sets -1 after
    // the last. The list is empty when there is no card.
    while (snd_card_next(&card) == 0 && card >= 0) {
        if (!cards.empty()) cards += ',';
        cards += std::to_string(card);
    }
    return cards;
}

}  // namespace audio_system

}  // namespace platform::audio
