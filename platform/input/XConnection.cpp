#include "input/XConnection.hpp"

namespace platform::input {
namespace {
void keepProcessAlive(Display*, void*) {}
}  // namespace

Display* openXConnection() {
    Display* display = XOpenDisplay(nullptr);
    if (display != nullptr) XSetIOErrorExitHandler(display, keepProcessAlive, nullptr);
    return display;
}

}  // namespace platform::input
