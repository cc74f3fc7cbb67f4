#include "input/FakeKeyEventTap.hpp"

#include <algorithm>

#include "input/KeyCodeMap.hpp"

namespace platform::input {

std::uint64_t FakeKeyEventTap::heldFlags() const {
    std::uint64_t flags = 0;
    for (KeyCode key : held_) flags |= modifierFlagForKeyCode(key).value_or(0);
    return flags;
}

bool FakeKeyEventTap::install(Callback callback) {
    ++installCount;
    if (!installSucceeds) return false;
    callback_ = std::move(callback);
    installed_ = true;
    return true;
}

void FakeKeyEventTap::remove() {
    ++removeCount;
    installed_ = false;
    held_.clear();
}

bool FakeKeyEventTap::reenable() {
    ++reenableCount;
    if (!reenableSucceeds || !callback_) return false;
    installed_ = true;
    return true;
}

bool FakeKeyEventTap::send(const KeyEvent& event) {
    if (!installed_ || !callback_) return false;
    return callback_(event);
}

bool FakeKeyEventTap::modifier(KeyCode code, bool down) {
    const auto at = std::find(held_.begin(), held_.end(), code);
    if (down && at == held_.end()) held_.push_back(code);
    if (!down && at != held_.end()) held_.erase(at);
    return send(KeyEvent{KeyEventType::flagsChanged, code, heldFlags(), down, false});
}

bool FakeKeyEventTap::keyDown(KeyCode code) {
    return send(KeyEvent{KeyEventType::keyDown, code, heldFlags(), true, false});
}

void FakeKeyEventTap::disable() {
    installed_ = false;
    if (callback_)
        callback_(KeyEvent{KeyEventType::tapDisabled, keycode::unknown, 0, false, false});
}

}  // namespace platform::input
