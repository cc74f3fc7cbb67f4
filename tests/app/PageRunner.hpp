#pragma once
// Holds the background reads of a page or service until the test finishes them, one by one and
// in any order: the work runs, then its hand-back on the GUI thread.
#include <functional>
#include <utility>
#include <vector>

namespace parlowen::testing {

class ManualPageRunner {
  public:
    using Runner = std::function<void(std::function<void()>, std::function<void()>)>;

    Runner runner() {
        return [this](std::function<void()> work, std::function<void()> then) {
            pending_.emplace_back(std::move(work), std::move(then));
        };
    }
    std::size_t pending() const { return pending_.size(); }
    // Finishes the request queued as number `index` among those still pending.
    void finish(std::size_t index) {
        auto job = std::move(pending_.at(index));
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
        job.first();
        job.second();
    }
    void finishLast() { finish(pending_.size() - 1); }
    void finishAll() {
        while (!pending_.empty()) finish(0);
    }

  private:
    std::vector<std::pair<std::function<void()>, std::function<void()>>> pending_;
};

}  // namespace parlowen::testing
