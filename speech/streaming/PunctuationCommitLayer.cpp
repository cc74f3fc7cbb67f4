/*
 * Splits a streaming hypothesis into committed text and ghost text. Text up to the last
 * punctuation mark is appended to the committed text; the rest becomes ghost text, which a
 * debounce timer or an explicit call commits later. All state lives in a shared Core behind one
 * mutex. Each public call changes state under the lock, queues a CommitLayerUpdate, and releases
 * the lock. It then joins any replaced timer and drains the queue to the callback outside the
 * lock. The timer thread holds only a weak_ptr and a generation number, so a cancelled timer or a
 * destroyed layer gets no commit.
 */
#include "sonaveil/streaming/PunctuationCommitLayer.hpp"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace sonaveil {

namespace {

// One decoded code point, with its byte offset and byte length in the source string.
struct CodePoint {
    char32_t value;
    std::size_t offset;
    std::size_t length;
};

// Lenient UTF-8 decoding: a malformed byte stands for itself as one replacement character, so
// byte offsets always cover the whole text.
std::vector<CodePoint> decode(const std::string& text) {
    std::vector<CodePoint> points;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t value = lead;
        if (lead >= 0xC0 && lead < 0xE0) {
            length = 2;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead < 0xF8) {
            length = 4;
            value = lead & 0x07;
        } else if (lead >= 0x80) {
            // A stray continuation byte (0x80–0xBF) or a lead byte of 0xF8 or above cannot start a
            // sequence.
            length = 0;
        }
        // A sequence cut off by the end of the text, or one with a bad continuation byte, yields
        // U+FFFD for its lead byte only, and decoding resumes at the next byte. For example, a
        // trailing 0xE2 0x82 gives two U+FFFD.
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
            } else {
                value = (value << 6) | (next & 0x3F);
            }
        }
        if (!valid) {
            points.push_back({U'\uFFFD', i, 1});
            ++i;
            continue;
        }
        points.push_back({value, i, length});
        i += length;
    }
    return points;
}

// Exactly the code points with the Unicode White_Space property, including no-break spaces.
bool isWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the whole string to find its last code point; a malformed trailing byte counts as not
// whitespace.
bool endsInWhitespace(const std::string& text) {
    const auto points = decode(text);
    return !points.empty() && isWhitespace(points.back().value);
}

bool startsWithWhitespace(const std::string& text) {
    const auto points = decode(text);
    return !points.empty() && isWhitespace(points.front().value);
}

// Default sleeper: the predicate is always false, so the wait ends only when the duration elapses
// or a stop is requested. The local mutex has no other user.
void sleepUntilStopped(std::chrono::nanoseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
}

// Truncates toward zero; the constructor keeps seconds * 1e9 within int64.
std::chrono::nanoseconds toNanoseconds(double seconds) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace

// Shared state of one layer. Public methods and timer threads reach it only under mutex, and each
// timer holds a weak_ptr to it.
struct PunctuationCommitLayer::Core {
    double debounceTimeout;
    std::set<char32_t> punctuationMarks;
    bool commitOnTimeout;
    Sleeper sleeper;

    mutable std::mutex mutex;
    std::string committedText;
    std::string ghostText;
    // Set to the current time on each update, commit and reset.
    std::chrono::system_clock::time_point lastUpdateTime = std::chrono::system_clock::now();
    std::jthread debounceTask;
    // Bumped on every cancel, including the one inside each timer start, so a timer's captured
    // generation matches only while it is the current timer.
    std::uint64_t debounceGeneration = 0;
    UpdateCallback updateCallback;

    // Updates waiting for the callback, in the order they were built; one thread at a time
    // delivers them, outside the lock.
    std::deque<std::pair<UpdateCallback, CommitLayerUpdate>> pending;
    bool delivering = false;

    // Under the lock: stops the running timer and hands it back, to be joined once the lock is
    // released (the timer may be waiting for it).
    std::jthread cancelTimerLocked() {
        std::jthread retired;
        if (debounceTask.joinable()) {
            debounceTask.request_stop();
            retired = std::move(debounceTask);
        }
        ++debounceGeneration;
        return retired;
    }

    // Snapshots both texts. totalText joins them with no separator, since commits already place
    // separators. The update is queued with the callback set at this moment, and a copy is
    // returned to the caller.
    CommitLayerUpdate publishLocked(std::optional<CommitReason> reason) {
        CommitLayerUpdate update;
        update.committedText = committedText;
        update.ghostText = ghostText;
        update.totalText.reserve(committedText.size() + ghostText.size());
        update.totalText.append(committedText).append(ghostText);
        update.lastCommitReason = std::move(reason);
        update.timestamp = std::chrono::system_clock::now();
        pending.emplace_back(updateCallback, update);
        return update;
    }

    // Appends the ghost text to the committed text, separated by one space where needed.
    void commitGhostLocked() {
        if (ghostText.empty()) return;
        // For example, committed "Hello." with ghost "world" becomes "Hello. world".
        if (!committedText.empty() && !endsInWhitespace(committedText)) committedText += ' ';
        committedText += ghostText;
        ghostText.clear();
    }

    // If another deliverer is active, this call returns at once and that deliverer sends the newly
    // queued update, which keeps callbacks in publish order. This covers a callback that calls
    // back into the layer. If a callback throws, the flag is cleared and the exception propagates;
    // later updates stay queued for the next deliver.
    void deliver() {
        std::unique_lock lock(mutex);
        if (delivering) return;
        delivering = true;
        while (!pending.empty()) {
            auto [callback, update] = std::move(pending.front());
            pending.pop_front();
            lock.unlock();
            try {
                if (callback) callback(update);
            } catch (...) {
                lock.lock();
                delivering = false;
                throw;
            }
            lock.lock();
        }
        delivering = false;
    }
};

namespace {

// Joins only after the caller has released the lock, since the timer thread may be blocked on that
// mutex.
void retire(std::jthread thread) {
    if (!thread.joinable()) return;
    // A callback running on the timer's own thread may replace that timer.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

// Under the lock: replaces the running timer by a new one and hands the old one back.
std::jthread startTimerLocked(const std::shared_ptr<PunctuationCommitLayer::Core>& core) {
    using Core = PunctuationCommitLayer::Core;
    std::jthread retired = core->cancelTimerLocked();
    // Read after the cancel's bump, so this is the generation only the new timer will carry.
    const std::uint64_t generation = core->debounceGeneration;
    const std::weak_ptr<Core> weak = core;
    // The timer copies the sleeper and timeout, so it touches no Core state while sleeping.
    core->debounceTask =
        std::jthread([weak, generation, sleeper = core->sleeper,
                      timeout = toNanoseconds(core->debounceTimeout)](std::stop_token stop) {
            sleeper(timeout, stop);
            if (stop.stop_requested()) return;
            const auto layer = weak.lock();
            if (!layer || !layer->commitOnTimeout || stop.stop_requested()) return;
            {
                std::lock_guard lock(layer->mutex);
                // A timer cancelled after it woke up finds a newer generation.
                if (layer->debounceGeneration != generation || layer->ghostText.empty()) return;
                layer->commitGhostLocked();
                layer->publishLocked(CommitReason::debounceTimeout());
            }
            layer->deliver();
        });
    return retired;
}

}  // namespace

// Rejects a timeout that is negative, non-finite, or too large for int64 nanoseconds. A null
// sleeper is replaced by the default wait.
PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout,
                                               std::set<char32_t> punctuationMarks,
                                               bool commitOnTimeout, Sleeper sleeper)
    : core_(std::make_shared<Core>()) {
    if (!std::isfinite(debounceTimeout) || debounceTimeout < 0 ||
        debounceTimeout * 1e9 >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument(
            "debounceTimeout must be a finite, non-negative number of "
            "seconds");
    }
    core_->debounceTimeout = debounceTimeout;
    core_->punctuationMarks = std::move(punctuationMarks);
    core_->commitOnTimeout = commitOnTimeout;
    core_->sleeper = sleeper ? std::move(sleeper) : Sleeper(sleepUntilStopped);
}

// Stops the timer. If the last reference is dropped by a callback on the timer's own thread,
// retire detaches that thread instead of joining it.
PunctuationCommitLayer::~PunctuationCommitLayer() {
    std::jthread retired;
    {
        std::lock_guard lock(core_->mutex);
        retired = core_->cancelTimerLocked();
    }
    retire(std::move(retired));
}

// Every update first cancels any running timer, so only a hypothesis with no punctuation restarts
// the debounce.
CommitLayerUpdate PunctuationCommitLayer::update(const std::string& hypothesis) {
    std::jthread retired;
    std::jthread timerRetired;
    CommitLayerUpdate result;
    {
        std::lock_guard lock(core_->mutex);
        retired = core_->cancelTimerLocked();
        core_->lastUpdateTime = std::chrono::system_clock::now();

        const auto points = decode(hypothesis);
        std::optional<std::size_t> point;
        // Scans code points from the end, so the last mark in the hypothesis decides the split.
        for (std::size_t i = points.size(); i-- > 0;) {
            if (core_->punctuationMarks.count(points[i].value) != 0) {
                point = i;
                break;
            }
        }
        if (point) {
            const auto& mark = points[*point];
            const std::size_t afterMark = mark.offset + mark.length;
            std::size_t ghostStart = afterMark;
            // Whitespace right after the mark becomes the separator in the committed text, and
            // ghost text starts after it. For example, "Hi there. how" with '.' commits "Hi there.
            // " and leaves ghost "how". "Hi.how" also commits "Hi. " because a single space is
            // supplied.
            for (std::size_t i = *point + 1; i < points.size() && isWhitespace(points[i].value);
                 ++i) {
                ghostStart = points[i].offset + points[i].length;
            }
            const std::string separator = ghostStart > afterMark
                                              ? hypothesis.substr(afterMark, ghostStart - afterMark)
                                              : std::string(1, ' ');
            // An earlier commit may have left the committed text without a trailing space.
            if (!core_->committedText.empty() && !endsInWhitespace(core_->committedText) &&
                !startsWithWhitespace(hypothesis)) {
                core_->committedText += ' ';
            }
            // The hypothesis up to and including the mark is appended as new text, and the
            // previous ghost text is dropped rather than committed.
            core_->committedText.append(hypothesis, 0, afterMark);
            core_->committedText += separator;
            core_->ghostText = hypothesis.substr(ghostStart);
            result = core_->publishLocked(
                CommitReason::punctuation(hypothesis.substr(mark.offset, mark.length)));
        } else {
            // The whole hypothesis replaces the ghost text.
            core_->ghostText = hypothesis;
            // The new timer blocks on the lock until this update is queued, so a timeout commit
            // is always reported after it.
            timerRetired = startTimerLocked(core_);
            result = core_->publishLocked(std::nullopt);
        }
    }
    // Old timers are joined only after the lock is released.
    retire(std::move(retired));
    retire(std::move(timerRetired));
    core_->deliver();
    return result;
}

CommitLayerUpdate PunctuationCommitLayer::endOfUtterance() {
    return commitNow(CommitReason::endOfUtterance());
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    return commitNow(CommitReason::manualCommit());
}

// Commits any ghost text and always publishes, even when nothing was pending.
CommitLayerUpdate PunctuationCommitLayer::commitNow(const CommitReason& reason) {
    std::jthread retired;
    CommitLayerUpdate result;
    {
        std::lock_guard lock(core_->mutex);
        retired = core_->cancelTimerLocked();
        core_->lastUpdateTime = std::chrono::system_clock::now();
        core_->commitGhostLocked();
        result = core_->publishLocked(reason);
    }
    retire(std::move(retired));
    core_->deliver();
    return result;
}

// Clears both texts and stops the timer, then publishes an update with no reason.
CommitLayerUpdate PunctuationCommitLayer::reset() {
    std::jthread retired;
    CommitLayerUpdate result;
    {
        std::lock_guard lock(core_->mutex);
        retired = core_->cancelTimerLocked();
        core_->committedText.clear();
        core_->ghostText.clear();
        core_->lastUpdateTime = std::chrono::system_clock::now();
        result = core_->publishLocked(std::nullopt);
    }
    retire(std::move(retired));
    core_->deliver();
    return result;
}

// Applies to updates published from now on; updates already queued keep the callback they were
// queued with.
void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(core_->mutex);
    core_->updateCallback = std::move(callback);
}

void PunctuationCommitLayer::cancelDebounceTimer() {
    std::jthread retired;
    {
        std::lock_guard lock(core_->mutex);
        retired = core_->cancelTimerLocked();
    }
    retire(std::move(retired));
}

// Restarts the timer whatever the ghost text holds; a timer that fires while the ghost is empty
// does nothing.
void PunctuationCommitLayer::startDebounceTimer() {
    std::jthread retired;
    {
        std::lock_guard lock(core_->mutex);
        retired = startTimerLocked(core_);
    }
    retire(std::move(retired));
}

// An empty ghost publishes nothing. This call leaves the timer running; that timer later finds the
// ghost empty and returns.
void PunctuationCommitLayer::commitGhost(const CommitReason& reason) {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->ghostText.empty()) return;
        core_->commitGhostLocked();
        core_->publishLocked(reason);
    }
    core_->deliver();
}

std::string PunctuationCommitLayer::committedText() const {
    std::lock_guard lock(core_->mutex);
    return core_->committedText;
}

std::string PunctuationCommitLayer::ghostText() const {
    std::lock_guard lock(core_->mutex);
    return core_->ghostText;
}

// Counts timer cancellations.
std::uint64_t PunctuationCommitLayer::debounceGeneration() const {
    std::lock_guard lock(core_->mutex);
    return core_->debounceGeneration;
}

}  // namespace sonaveil
