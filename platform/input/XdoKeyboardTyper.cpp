#include "input/XdoKeyboardTyper.hpp"
#include "input/KeyShortcut.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// xdo.h has no C++ linkage guard of its own.
extern "C" {
#include <xdo.h>
}

#include "input/TypingGate.hpp"
#include "input/XConnection.hpp"
#include "workspace/FrontmostWindow.hpp"

namespace platform::input {
namespace {

using namespace std::chrono_literals;

// Pause after a keyboard-map change before the keys that need it, so a toolkit that reads the
// new map at once has it when the keys arrive.
constexpr auto mappingSettle = 50ms;
// Between a key's press and its release.
constexpr useconds_t keyDelayMicroseconds = 3000;

// UTF-16 to UTF-8 plus the code points; none for a broken surrogate pair.
std::optional<std::string> toUtf8(std::u16string_view units, std::vector<char32_t>& points) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        points.push_back(cp);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

KeySym keysymForCodePoint(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 + cp;
}

// The keyboard map as the server has it now.
struct KeyboardMap {
    explicit KeyboardMap(Display* display) {
        XDisplayKeycodes(display, &minCode, &maxCode);
        syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1,
                                   &perCode);
    }
    ~KeyboardMap() {
        if (syms != nullptr) XFree(syms);
    }
    KeyboardMap(const KeyboardMap&) = delete;
    KeyboardMap& operator=(const KeyboardMap&) = delete;

    bool has(int code) const { return syms != nullptr && code >= minCode && code <= maxCode; }
    KeySym at(int code, int level) const { return syms[(code - minCode) * perCode + level]; }

    int minCode = 0;
    int maxCode = 0;
    int perCode = 0;
    KeySym* syms = nullptr;
};

void mapKeyCode(Display* display, int code, KeySym sym) {
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(display, code, 2, syms, 1);
}

}  // namespace

// Spare key codes given to characters the keyboard lacks, least recently used first; one set
// for the process, shared by its typers. A code keeps its character until the last typer goes:
// a toolkit reads the keyboard map when it handles the change, which can be long after the keys
// were sent (a busy field still working through its queue), and a code taken back before then
// turns its keys into nothing. Only when no spare code is left does a code change hands, the
// one used longest ago and not by the chunk at hand (a field still behind on an earlier chunk
// can then lose that chunk's character: the price of a map without room).
class LentKeyCodes {
  public:
    LentKeyCodes() = default;
    LentKeyCodes(const LentKeyCodes&) = delete;
    LentKeyCodes& operator=(const LentKeyCodes&) = delete;
    ~LentKeyCodes() {
        if (loans_.empty()) return;
        Display* display = openXConnection();
        if (display == nullptr) return;
        giveBack(display);
        XCloseDisplay(display);
    }

    // Gives every character of `points` without a key a code; true when the map changed.
    bool lendFor(Display* display, const std::vector<char32_t>& points) {
        std::lock_guard lock(mutex_);
        const KeyboardMap map(display);
        if (map.syms == nullptr) return false;
        std::set<KeySym> present;
        std::vector<int> spare;
        for (int code = map.minCode; code <= map.maxCode; ++code) {
            bool empty = true;
            for (int level = 0; level < map.perCode; ++level) {
                const KeySym sym = map.at(code, level);
                if (sym != NoSymbol) {
                    present.insert(sym);
                    empty = false;
                }
            }
            if (empty) spare.push_back(code);
        }
        // A new layout replaces the map: codes that no longer hold our character are not ours.
        std::erase_if(loans_, [&](const Loan& loan) {
            return !map.has(loan.code) || map.at(loan.code, 0) != loan.sym;
        });

        std::set<KeySym> needed;
        std::vector<KeySym> missing;
        for (char32_t cp : points) {
            if (cp < 0x20 || cp == 0x7F) continue;  // control keys libxdo types by name
            const KeySym sym = keysymForCodePoint(cp);
            if (needed.insert(sym).second && present.count(sym) == 0) missing.push_back(sym);
        }
        // Codes this text uses become the most recently used.
        std::stable_partition(loans_.begin(), loans_.end(),
                              [&](const Loan& loan) { return needed.count(loan.sym) == 0; });

        std::size_t nextSpare = 0;
        bool changed = false;
        for (KeySym sym : missing) {
            int code = 0;
            // Keep the last spare code free: libxdo borrows one for anything left over.
            if (nextSpare + 1 < spare.size()) {
                code = spare[nextSpare++];
            } else {
                const auto oldest = std::find_if(loans_.begin(), loans_.end(), [&](const Loan& l) {
                    return needed.count(l.sym) == 0;
                });
                if (oldest == loans_.end()) break;
                code = oldest->code;
                loans_.erase(oldest);
            }
            mapKeyCode(display, code, sym);
            loans_.push_back({code, sym});
            changed = true;
        }
        if (changed) {
            XSync(display, False);
            std::this_thread::sleep_for(mappingSettle);
        }
        return changed;
    }

  private:
    // Empties every code that still holds the character we gave it.
    void giveBack(Display* display) {
        std::lock_guard lock(mutex_);
        const KeyboardMap map(display);
        for (const Loan& loan : loans_) {
            if (map.has(loan.code) && map.at(loan.code, 0) == loan.sym)
                mapKeyCode(display, loan.code, NoSymbol);
        }
        loans_.clear();
        XSync(display, False);
    }

    struct Loan {
        int code;
        KeySym sym;
    };
    std::mutex mutex_;
    std::vector<Loan> loans_;
};

namespace {

class XdoTypingSession final : public TypingSession {
  public:
    // `lent` is null for a session that types no text.
    XdoTypingSession(Display* display, std::shared_ptr<LentKeyCodes> lent)
        : display_(display), lent_(std::move(lent)) {
        gate_.emplace();
        xdo_ = xdo_new_with_opened_display(display_, nullptr, 0);
        if (xdo_ != nullptr && xdo_get_active_modifiers(xdo_, &held_, &heldCount_) == 0 &&
            heldCount_ > 0) {
            xdo_clear_active_modifiers(xdo_, CURRENTWINDOW, held_, heldCount_);
        }
    }

    ~XdoTypingSession() override {
        if (xdo_ != nullptr && held_ != nullptr && heldCount_ > 0)
            xdo_set_active_modifiers(xdo_, CURRENTWINDOW, held_, heldCount_);
        std::free(held_);
        if (xdo_ != nullptr) xdo_free(xdo_);
        XSync(display_, False);
        gate_.reset();
        XCloseDisplay(display_);
    }

    bool typeChunk(std::u16string_view units, std::optional<pid_t>) override {
        if (xdo_ == nullptr || !lent_) return false;
        std::vector<char32_t> points;
        const auto text = toUtf8(units, points);
        if (!text) return false;
        if (lent_->lendFor(display_, points)) {
            // libxdo reads the keyboard map when it is created.
            xdo_free(xdo_);
            xdo_ = xdo_new_with_opened_display(display_, nullptr, 0);
            if (xdo_ == nullptr) return false;
        }
        const int rc =
            xdo_enter_text_window(xdo_, CURRENTWINDOW, text->c_str(), keyDelayMicroseconds);
        XSync(display_, False);
        return rc == 0;
    }

    // Presses and releases Control with one letter key, with the held modifiers lifted.
    bool pressControlShortcut(char letter) {
        if (xdo_ == nullptr) return false;
        const char sequence[] = {'c', 't', 'r', 'l', '+', letter, '\0'};
        const int rc = xdo_send_keysequence_window(xdo_, CURRENTWINDOW, sequence, 0);
        XSync(display_, False);
        return rc == 0;
    }

  private:
    Display* display_;
    std::shared_ptr<LentKeyCodes> lent_;
    xdo_t* xdo_ = nullptr;
    charcodemap_t* held_ = nullptr;
    int heldCount_ = 0;
    std::optional<TypingGate::Scope> gate_;
};

// The process's one set of lent codes, made when the first typer comes and given back when the
// last one goes.
std::shared_ptr<LentKeyCodes> sharedLentKeyCodes() {
    static std::mutex mutex;
    static std::weak_ptr<LentKeyCodes> shared;
    std::lock_guard lock(mutex);
    auto lent = shared.lock();
    if (!lent) {
        lent = std::make_shared<LentKeyCodes>();
        shared = lent;
    }
    return lent;
}

}  // namespace

XdoKeyboardTyper::XdoKeyboardTyper() : lent_(sharedLentKeyCodes()) {}

XdoKeyboardTyper::~XdoKeyboardTyper() = default;

std::optional<pid_t> XdoKeyboardTyper::frontmostProcessId() {
    Display* display = openXConnection();
    if (display == nullptr) return std::nullopt;
    auto window = workspace::frontmostWindow(display);
    XCloseDisplay(display);
    if (!window) return std::nullopt;
    return window->processId;
}

std::unique_ptr<TypingSession> XdoKeyboardTyper::beginTyping() {
    Display* display = openXConnection();
    if (display == nullptr) return nullptr;
    return std::make_unique<XdoTypingSession>(display, lent_);
}

bool sendControlShortcut(char letter) {
    if (!((letter >= 'a' && letter <= 'z') || (letter >= '0' && letter <= '9'))) return false;
    Display* display = openXConnection();
    if (display == nullptr) return false;
    XdoTypingSession session(display, nullptr);
    return session.pressControlShortcut(letter);
}

}  // namespace platform::input
