#pragma once
// Steadies the running text of a streaming recogniser for display: text up to the last
// punctuation mark of a hypothesis is committed for good, the rest stays tentative ("ghost")
// until a later hypothesis, a debounce timeout, a manual commit or the end of an utterance.
//
// Every operation is safe to call from any thread. Updates reach the callback in the order
// they were built, outside the layer's lock, so the callback may call back into the layer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

namespace sonaveil {

enum class CommitReasonKind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

struct CommitReason {
    CommitReasonKind kind = CommitReasonKind::manualCommit;
    // The mark that ended the committed stretch; only set for `punctuation`.
    std::string mark;

    static CommitReason punctuation(std::string mark) {
        return {CommitReasonKind::punctuation, std::move(mark)};
    }
    static CommitReason debounceTimeout() { return {CommitReasonKind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {CommitReasonKind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {CommitReasonKind::endOfUtterance, {}}; }

    bool operator==(const CommitReason& other) const {
        return kind == other.kind && (kind != CommitReasonKind::punctuation || mark == other.mark);
    }
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

class PunctuationCommitLayer {
  public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;
    // How the debounce timer waits; it returns early once the token is stopped. Tests replace it
    // to control when a timer wakes.
    using Sleeper = std::function<void(std::chrono::nanoseconds, std::stop_token)>;

    // debounceTimeout must be finite and non-negative. Marks are Unicode code points.
    PunctuationCommitLayer(double debounceTimeout, std::set<char32_t> punctuationMarks,
                           bool commitOnTimeout, Sleeper sleeper = {});
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    // Hands over the current hypothesis of the text that follows the committed text.
    CommitLayerUpdate update(const std::string& hypothesis);
    CommitLayerUpdate endOfUtterance();
    CommitLayerUpdate manualCommit();
    CommitLayerUpdate reset();
    void setUpdateCallback(UpdateCallback callback);

    void cancelDebounceTimer();
    void startDebounceTimer();
    // Commits the ghost text, if any, with the given reason; reports nothing when it is empty.
    void commitGhost(const CommitReason& reason);

    std::string committedText() const;
    std::string ghostText() const;
    std::uint64_t debounceGeneration() const;

    struct Core;

  private:
    // Cancels the timer and commits the ghost text, reporting even when there was none.
    CommitLayerUpdate commitNow(const CommitReason& reason);

    std::shared_ptr<Core> core_;
};

}  // namespace sonaveil
