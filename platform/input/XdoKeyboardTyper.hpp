#pragma once
// Typing with libxdo over XTest. Characters missing from the keyboard map are first mapped
// onto spare key codes, so the receiving toolkit has read the mapping before the keys arrive.
#include "input/KeyboardTyper.hpp"

namespace platform::input {

class XdoKeyboardTyper final : public KeyboardTyper {
  public:
    std::optional<pid_t> frontmostProcessId() override;
    std::unique_ptr<TypingSession> beginTyping() override;
};

}  // namespace platform::input
