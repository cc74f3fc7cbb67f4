#pragma once
// X11 helpers for the keyboard tests, kept apart so Xlib's macros stay out of Qt and
// GoogleTest code. Keys are named by their X keysym names ("Super_L", "Return").
#include <string>
#include <vector>

namespace parlowen::testing {

// Plays the user at the keyboard, through XTest.
class Keyboard {
  public:
    Keyboard();
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;
    bool ok() const { return display_ != nullptr; }
    void down(const std::string& key) { send(key, true); }
    void up(const std::string& key) { send(key, false); }
    void tap(const std::string& key) {
        down(key);
        up(key);
    }

  private:
    void send(const std::string& key, bool pressed);
    void* display_;
};

// Plays the user at the mouse, through XTest: positions are the screen's.
class Pointer {
  public:
    Pointer();
    ~Pointer();
    Pointer(const Pointer&) = delete;
    Pointer& operator=(const Pointer&) = delete;
    bool ok() const { return display_ != nullptr; }
    void moveTo(int x, int y);
    // Button 1 is the left one. The X server itself holds the press back by `delayMs` from
    // its last event, so the spacing of the two is the server's whatever the load here.
    // Presses and releases are sent without waiting for the server: wait for their arrival.
    void press(unsigned button, unsigned long delayMs = 0);
    void release(unsigned button);

  private:
    void* display_;
};

// A plain X window holding the keyboard focus, standing in for the frontmost application.
class FocusedWindow {
  public:
    FocusedWindow();
    ~FocusedWindow();
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;
    // Names of the keys pressed in the window since the last call.
    std::vector<std::string> takeKeyPresses();

  private:
    void* display_;
    unsigned long window_ = 0;
};

}  // namespace parlowen::testing
