#include "input/TypingGate.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace platform::input {
namespace {

std::atomic<int> typingDepth{0};
std::atomic<std::uint64_t> finished{0};
std::mutex listenersMutex;
std::map<int, std::function<void()>>& listeners() {
    static std::map<int, std::function<void()>> map;
    return map;
}
int nextListenerId = 1;

}  // namespace

TypingGate::Scope::Scope() { typingDepth.fetch_add(1); }

TypingGate::Scope::~Scope() {
    finished.fetch_add(1);
    typingDepth.fetch_sub(1);
    std::lock_guard lock(listenersMutex);
    for (auto& [id, wake] : listeners()) wake();
}

bool TypingGate::isTyping() { return typingDepth.load() > 0; }

std::uint64_t TypingGate::finishedRuns() { return finished.load(); }

int TypingGate::addListener(std::function<void()> wake) {
    std::lock_guard lock(listenersMutex);
    const int id = nextListenerId++;
    listeners().emplace(id, std::move(wake));
    return id;
}

void TypingGate::removeListener(int id) {
    std::lock_guard lock(listenersMutex);
    listeners().erase(id);
}

}  // namespace platform::input
