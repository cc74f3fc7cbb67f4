#pragma once
// Opening an X connection for this layer: a lost X server must end only the work on that
// connection, never the process (Xlib's default on an I/O error).
#include <X11/Xlib.h>

namespace platform::input {

// A new connection to the default display, or null.
Display* openXConnection();

}  // namespace platform::input
