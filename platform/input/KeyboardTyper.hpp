#pragma once
// Synthetic typing of Unicode text into whatever has the keyboard focus.
#include <sys/types.h>
#include <memory>
#include <optional>
#include <string_view>

namespace platform::input {

// One typing run. While it lives, modifier keys the user still holds are lifted so that
// typed text carries no modifiers; they are put back when it ends.
class TypingSession {
  public:
    virtual ~TypingSession() = default;
    // Types one piece of text as key presses and releases; false when its events could not
    // be made or sent (nothing of it typed, or only part of it).
    virtual bool typeChunk(std::u16string_view units, std::optional<pid_t> targetProcess) = 0;
};

class KeyboardTyper {
  public:
    virtual ~KeyboardTyper() = default;
    // The process that owns the focused window, when one can be told.
    virtual std::optional<pid_t> frontmostProcessId() = 0;
    // Starts a typing run; null when no typing is possible at all (no display).
    virtual std::unique_ptr<TypingSession> beginTyping() = 0;
};

}  // namespace platform::input
