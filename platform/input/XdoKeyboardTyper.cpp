#include "input/XdoKeyboardTyper.hpp"
#include "input/KeyShortcut.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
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

// Pause around a keyboard-map change, so the receiving toolkit has read the new map before
// the keys arrive and still has it when they are handled.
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

class XdoTypingSession final : public TypingSession {
  public:
    explicit XdoTypingSession(Display* display) : display_(display) {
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
        if (xdo_ == nullptr) return false;
        std::vector<char32_t> points;
        const auto text = toUtf8(units, points);
        if (!text) return false;
        const auto mapped = mapMissing(points);
        if (!mapped.empty()) {
            // libxdo reads the keyboard map when it is created.
            xdo_free(xdo_);
            xdo_ = xdo_new_with_opened_display(display_, nullptr, 0);
            if (xdo_ == nullptr) {
                unmap(mapped);
                return false;
            }
        }
        const int rc =
            xdo_enter_text_window(xdo_, CURRENTWINDOW, text->c_str(), keyDelayMicroseconds);
        XSync(display_, False);
        if (!mapped.empty()) {
            std::this_thread::sleep_for(mappingSettle);
            unmap(mapped);
        }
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
    // Puts every character of the chunk that has no key onto a spare key code; returns the
    // codes used.
    std::vector<int> mapMissing(const std::vector<char32_t>& points) {
        int minCode = 0, maxCode = 0;
        XDisplayKeycodes(display_, &minCode, &maxCode);
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode),
                                          maxCode - minCode + 1, &perCode);
        if (map == nullptr) return {};
        std::set<KeySym> present;
        std::vector<int> spare;
        for (int code = minCode; code <= maxCode; ++code) {
            bool empty = true;
            for (int level = 0; level < perCode; ++level) {
                const KeySym sym = map[(code - minCode) * perCode + level];
                if (sym != NoSymbol) {
                    present.insert(sym);
                    empty = false;
                }
            }
            if (empty) spare.push_back(code);
        }
        XFree(map);

        std::vector<int> used;
        std::set<KeySym> wanted;
        for (char32_t cp : points) {
            if (cp < 0x20 || cp == 0x7F) continue;  // control keys libxdo types by name
            const KeySym sym = keysymForCodePoint(cp);
            if (present.count(sym) != 0 || !wanted.insert(sym).second) continue;
            // Keep the last spare code free: libxdo borrows one for anything left over.
            if (used.size() + 1 >= spare.size()) break;
            KeySym syms[2] = {sym, sym};
            const int code = spare[used.size()];
            XChangeKeyboardMapping(display_, code, 2, syms, 1);
            used.push_back(code);
        }
        if (!used.empty()) {
            XSync(display_, False);
            std::this_thread::sleep_for(mappingSettle);
        }
        return used;
    }

    void unmap(const std::vector<int>& codes) {
        for (int code : codes) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display_, code, 2, none, 1);
        }
        XSync(display_, False);
    }

    Display* display_;
    xdo_t* xdo_ = nullptr;
    charcodemap_t* held_ = nullptr;
    int heldCount_ = 0;
    std::optional<TypingGate::Scope> gate_;
};

}  // namespace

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
    return std::make_unique<XdoTypingSession>(display);
}

bool sendControlShortcut(char letter) {
    if (!((letter >= 'a' && letter <= 'z') || (letter >= '0' && letter <= '9'))) return false;
    Display* display = openXConnection();
    if (display == nullptr) return false;
    XdoTypingSession session(display);
    return session.pressControlShortcut(letter);
}

}  // namespace platform::input
