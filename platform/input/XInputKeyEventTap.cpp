#include "input/XInputKeyEventTap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "input/Accessibility.hpp"
#include "input/KeyCodeMap.hpp"
#include "input/TypingGate.hpp"
#include "input/XConnection.hpp"

namespace platform::input {
namespace {

// Grab errors (BadAccess when another client holds a key) arrive asynchronously through the
// process-wide error handler; count those for our grab connection only.
std::mutex errorMutex;
Display* errorDisplay = nullptr;
int errorCount = 0;
XErrorHandler previousHandler = nullptr;

int recordError(Display* display, XErrorEvent* event) {
    if (display == errorDisplay) {
        ++errorCount;
        return 0;
    }
    return previousHandler != nullptr ? previousHandler(display, event) : 0;
}

// Runs requests on display and reports whether any of them failed.
template <typename Body>
bool withErrorTrap(Display* display, Body body) {
    std::lock_guard lock(errorMutex);
    errorDisplay = display;
    errorCount = 0;
    previousHandler = XSetErrorHandler(recordError);
    body();
    XSync(display, False);
    XSetErrorHandler(previousHandler);
    errorDisplay = nullptr;
    return errorCount == 0;
}

using Keymap = std::array<char, 32>;

Keymap queryKeymap(Display* display) {
    Keymap keys{};
    XQueryKeymap(display, keys.data());
    return keys;
}

bool isDown(const Keymap& keys, std::size_t code) {
    return (keys[code / 8] & (1 << (code % 8))) != 0;
}

bool connectionClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    char byte = 0;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

struct XInputKeyEventTap::Listener {
    Callback callback;
    std::atomic<bool>* menuGrabbed = nullptr;
    // The grab state in force, for callers waiting until their request has taken effect.
    std::mutex grabMutex;
    std::condition_variable grabApplied;
    bool grabState = false;
    bool running = true;

    Display* display = nullptr;      // raw key events
    Display* grabDisplay = nullptr;  // menu-key grabs
    int xiOpcode = 0;
    std::array<int, 2> wakePipe{-1, -1};
    int gateListener = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};

    // Per X keycode: its Mac key code, and whether a modifier key is down.
    std::array<KeyCode, 256> codes{};
    std::bitset<256> modifierDown;
    bool grabbed = false;
    std::uint64_t seenTypingRuns = 0;

    ~Listener() { close(); }

    bool open() {
        display = openXConnection();
        if (display == nullptr) return false;
        int event = 0, error = 0;
        if (!XQueryExtension(display, "XInputExtension", &xiOpcode, &event, &error)) return false;
        int major = 2, minor = 2;
        if (XIQueryVersion(display, &major, &minor) != Success || major < 2 ||
            (major == 2 && minor < 2))
            return false;
        grabDisplay = openXConnection();
        if (grabDisplay == nullptr) return false;
        if (pipe2(wakePipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return false;

        loadKeymap();
        // Modifiers already held count as held, so their release is seen.
        const Keymap keys = queryKeymap(display);
        for (std::size_t code = 0; code < codes.size(); ++code) {
            if (modifierFlagForKeyCode(codes[code])) modifierDown.set(code, isDown(keys, code));
        }
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> mask{};
        XISetMask(mask.data(), XI_RawKeyPress);
        XISetMask(mask.data(), XI_RawKeyRelease);
        XIEventMask eventMask{XIAllMasterDevices, static_cast<int>(mask.size()), mask.data()};
        XISelectEvents(display, DefaultRootWindow(display), &eventMask, 1);
        XSync(display, False);
        seenTypingRuns = TypingGate::finishedRuns();
        const int writeEnd = wakePipe[1];
        gateListener = TypingGate::addListener([writeEnd] {
            const char byte = 't';
            [[maybe_unused]] auto n = write(writeEnd, &byte, 1);
        });
        return true;
    }

    void close() {
        if (gateListener != 0) TypingGate::removeListener(gateListener);
        gateListener = 0;
        if (grabDisplay != nullptr) XCloseDisplay(grabDisplay);
        if (display != nullptr) XCloseDisplay(display);
        grabDisplay = display = nullptr;
        for (int& fd : wakePipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    void wake() {
        const char byte = 'w';
        [[maybe_unused]] auto n = write(wakePipe[1], &byte, 1);
    }

    void loadKeymap() {
        int minCode = 0, maxCode = 0;
        XDisplayKeycodes(display, &minCode, &maxCode);
        codes.fill(keycode::unknown);
        for (int code = minCode; code <= maxCode && code < 256; ++code) {
            const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
            codes[static_cast<std::size_t>(code)] = keyCodeForKeysym(sym);
        }
    }

    std::uint64_t currentFlags() const {
        std::uint64_t flags = 0;
        for (std::size_t code = 0; code < codes.size(); ++code) {
            if (modifierDown.test(code)) flags |= modifierFlagForKeyCode(codes[code]).value_or(0);
        }
        return flags;
    }

    void modifierChanged(std::size_t xcode, bool down) {
        if (modifierDown.test(xcode) == down) return;  // no news (e.g. a repeat)
        modifierDown.set(xcode, down);
        callback(KeyEvent{KeyEventType::flagsChanged, codes[xcode], currentFlags(), down, false});
    }

    void rawKey(int xcode, bool press, bool repeat) {
        if (xcode < 0 || xcode >= 256) return;
        const auto index = static_cast<std::size_t>(xcode);
        const KeyCode code = codes[index];
        if (modifierFlagForKeyCode(code)) {
            modifierChanged(index, press);
        } else if (press) {
            callback(KeyEvent{KeyEventType::keyDown, code, currentFlags(), true, repeat});
        }
    }

    // Our own typing lifted and restored modifiers behind our back: take the keyboard's
    // real state as it is now and report the differences.
    void resynchronise() {
        XSync(display, False);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        }
        const Keymap keys = queryKeymap(display);
        for (std::size_t code = 0; code < codes.size(); ++code) {
            if (modifierFlagForKeyCode(codes[code])) modifierChanged(code, isDown(keys, code));
        }
    }

    void applyGrab(bool want) {
        if (want == grabbed) return;
        const Window root = DefaultRootWindow(grabDisplay);
        static constexpr std::array<KeySym, 4> menuKeys{XK_Up, XK_Down, XK_Return, XK_Escape};
        // Caps Lock and Num Lock must not defeat the grab.
        static constexpr std::array<unsigned, 4> variants{0, LockMask, Mod2Mask,
                                                          LockMask | Mod2Mask};
        withErrorTrap(grabDisplay, [&] {
            for (KeySym sym : menuKeys) {
                const int code = XKeysymToKeycode(grabDisplay, sym);
                if (code == 0) continue;
                for (unsigned mods : variants) {
                    if (want)
                        XGrabKey(grabDisplay, code, mods, root, False, GrabModeAsync,
                                 GrabModeAsync);
                    else
                        XUngrabKey(grabDisplay, code, mods, root);
                }
            }
        });
        // A key another client holds stays with it; the others are still ours.
        grabbed = want;
        std::lock_guard lock(grabMutex);
        grabState = want;
        grabApplied.notify_all();
    }

    // Waits (briefly) until the listener thread has applied the requested grab state.
    void waitForGrab(bool want) {
        std::unique_lock lock(grabMutex);
        grabApplied.wait_for(lock, std::chrono::seconds(2),
                             [&] { return grabState == want || !running; });
    }

    void finished() {
        std::lock_guard lock(grabMutex);
        running = false;
        grabApplied.notify_all();
    }

    // Returns false when the X connection is gone.
    bool drain() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                loadKeymap();
                continue;
            }
            if (event.type != GenericEvent || event.xcookie.extension != xiOpcode) continue;
            if (!XGetEventData(display, &event.xcookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            const int type = event.xcookie.evtype;
            if (!TypingGate::isTyping() && seenTypingRuns == TypingGate::finishedRuns() &&
                (type == XI_RawKeyPress || type == XI_RawKeyRelease)) {
                rawKey(raw->detail, type == XI_RawKeyPress, (raw->flags & XIKeyRepeat) != 0);
            }
            XFreeEventData(display, &event.xcookie);
        }
        while (XPending(grabDisplay) > 0) {
            // Key events of grabbed keys: the raw stream already told us about them.
            XEvent event;
            XNextEvent(grabDisplay, &event);
        }
        return true;
    }

    void run() {
        runLoop();
        finished();
    }

    void runLoop() {
        const int fd = ConnectionNumber(display);
        const int grabFd = ConnectionNumber(grabDisplay);
        while (!stopping.load()) {
            if (connectionClosed(fd) || connectionClosed(grabFd)) {
                callback(KeyEvent{KeyEventType::tapDisabled, keycode::unknown, 0, false, false});
                return;
            }
            applyGrab(menuGrabbed->load());
            drain();
            const auto runs = TypingGate::finishedRuns();
            if (runs != seenTypingRuns && !TypingGate::isTyping()) {
                resynchronise();
                seenTypingRuns = runs;
                continue;
            }
            std::array<pollfd, 3> fds{pollfd{fd, POLLIN, 0}, pollfd{grabFd, POLLIN, 0},
                                      pollfd{wakePipe[0], POLLIN, 0}};
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if ((fds[2].revents & POLLIN) != 0) {
                std::array<char, 64> buffer{};
                while (read(wakePipe[0], buffer.data(), buffer.size()) > 0) {
                }
            }
        }
        if (grabbed) applyGrab(false);
    }
};

XInputKeyEventTap::XInputKeyEventTap() = default;

XInputKeyEventTap::~XInputKeyEventTap() { remove(); }

bool XInputKeyEventTap::isTrusted() { return isX11InputAvailable(); }

bool XInputKeyEventTap::probe() { return isX11InputAvailable(); }

bool XInputKeyEventTap::install(Callback callback) {
    std::lock_guard lock(mutex_);
    if (listener_) return true;
    callback_ = std::move(callback);
    return start();
}

bool XInputKeyEventTap::start() {
    auto listener = std::make_unique<Listener>();
    listener->callback = callback_;
    listener->menuGrabbed = &menuGrabbed_;
    if (!listener->open()) return false;
    Listener* raw = listener.get();
    listener->thread = std::thread([raw] { raw->run(); });
    listener_ = std::move(listener);
    return true;
}

void XInputKeyEventTap::stop() {
    if (!listener_) return;
    listener_->stopping.store(true);
    listener_->wake();
    if (listener_->thread.joinable()) listener_->thread.join();
    listener_.reset();
}

void XInputKeyEventTap::remove() {
    std::lock_guard lock(mutex_);
    stop();
}

bool XInputKeyEventTap::isInstalled() const {
    std::lock_guard lock(mutex_);
    return listener_ != nullptr;
}

bool XInputKeyEventTap::reenable() {
    std::lock_guard lock(mutex_);
    if (!callback_) return false;
    stop();
    return start();
}

void XInputKeyEventTap::setMenuKeysGrabbed(bool grabbed) {
    menuGrabbed_.store(grabbed);
    std::lock_guard lock(mutex_);
    if (!listener_) return;
    listener_->wake();
    // The menu is shown right after this call: its keys must already be ours.
    listener_->waitForGrab(grabbed);
}

}  // namespace platform::input
