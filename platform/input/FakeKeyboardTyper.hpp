#pragma once
// Test double for typing: records every chunk with its target instead of typing it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/KeyboardTyper.hpp"

namespace platform::input {

class FakeKeyboardTyper final : public KeyboardTyper {
  public:
    struct Chunk {
        std::u16string units;
        std::optional<pid_t> target;
        int session = 0;
    };

    std::optional<pid_t> frontmost;
    bool canType = true;
    // Chunks (by their index within a typing run, from 0) whose events cannot be made.
    std::vector<std::size_t> failingChunks;

    std::vector<Chunk> chunks;
    int sessionsStarted = 0;
    int sessionsEnded = 0;

    std::optional<pid_t> frontmostProcessId() override { return frontmost; }
    std::unique_ptr<TypingSession> beginTyping() override;
    // Everything typed so far, as one string.
    std::u16string typedText() const;
};

}  // namespace platform::input
