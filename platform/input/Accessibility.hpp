#pragma once
// The Linux form of "trusted for accessibility": the process can reach an X display that has
// the XInput 2.2 extension (global key listening and synthetic typing both need it). Under a
// Wayland session without X, nothing can be watched or typed and this is false.

namespace platform::input {

bool isX11InputAvailable();

// Opens the desktop's accessibility settings where the desktop has a known panel for them.
// Returns false when none could be started.
bool openAccessibilitySettings();

}  // namespace platform::input
