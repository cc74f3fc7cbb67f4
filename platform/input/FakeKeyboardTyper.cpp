#include "input/FakeKeyboardTyper.hpp"

#include <algorithm>

namespace platform::input {
namespace {

class FakeSession final : public TypingSession {
  public:
    FakeSession(FakeKeyboardTyper& owner, int id) : owner_(owner), id_(id) {}
    ~FakeSession() override { ++owner_.sessionsEnded; }

    bool typeChunk(std::u16string_view units, std::optional<pid_t> target) override {
        const auto& failing = owner_.failingChunks;
        if (std::find(failing.begin(), failing.end(), attempt_++) != failing.end()) return false;
        owner_.chunks.push_back({std::u16string(units), target, id_});
        return true;
    }

  private:
    FakeKeyboardTyper& owner_;
    int id_;
    std::size_t attempt_ = 0;
};

}  // namespace

std::unique_ptr<TypingSession> FakeKeyboardTyper::beginTyping() {
    if (!canType) return nullptr;
    return std::make_unique<FakeSession>(*this, ++sessionsStarted);
}

std::u16string FakeKeyboardTyper::typedText() const {
    std::u16string text;
    for (const auto& chunk : chunks) text += chunk.units;
    return text;
}

}  // namespace platform::input
