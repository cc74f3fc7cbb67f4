#pragma once
// Process-wide note that our own synthetic typing is running, so the key listener can ignore
// the key events that typing produces (including the modifiers it lifts and restores).
#include <cstdint>
#include <functional>

namespace platform::input {

class TypingGate {
  public:
    // Typing runs from construction to destruction of a Scope. End the scope only after the
    // typed events have reached the X server (XSync), so listeners can catch up behind them.
    class Scope {
      public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    static bool isTyping();
    // Counts finished typing runs; a listener that sees it change resynchronises its state.
    static std::uint64_t finishedRuns();

    // Listeners register a wake-up called (from the typing thread) when a run ends.
    static int addListener(std::function<void()> wake);
    static void removeListener(int id);
};

}  // namespace platform::input
