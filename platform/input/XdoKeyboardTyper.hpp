#pragma once
// Typing with libxdo over XTest. Characters missing from the keyboard map are first mapped
// onto spare key codes, which keep them until the process's last typer goes: a field reads the
// map only when it gets to the keys, however long after they were sent.
#include <memory>

#include "input/KeyboardTyper.hpp"

namespace platform::input {

class LentKeyCodes;

class XdoKeyboardTyper final : public KeyboardTyper {
  public:
    XdoKeyboardTyper();
    ~XdoKeyboardTyper() override;
    std::optional<pid_t> frontmostProcessId() override;
    std::unique_ptr<TypingSession> beginTyping() override;

  private:
    std::shared_ptr<LentKeyCodes> lent_;
};

}  // namespace platform::input
