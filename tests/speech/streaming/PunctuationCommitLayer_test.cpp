/*
 * Checks how PunctuationCommitLayer turns a growing hypothesis into committed text plus trailing
 * "ghost" text, and what it reports. An update cuts the hypothesis after its last mark from the
 * set passed in, and adds a space when the mark is not already followed by whitespace. Manual
 * commit, end of utterance and the debounce timer commit whatever ghost text is left, and reset
 * clears both texts. Each call returns a CommitLayerUpdate and also passes it to the update
 * callback. The debounce generation counter, read before and after a call, shows how often the
 * timer was cancelled or restarted; an injected sleeper lets a test hold a timer while it is
 * superseded.
 */
#include "sonaveil/streaming/PunctuationCommitLayer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace sonaveil {
namespace {

// Every layer in these tests uses this set; the ideographic full stop is included so that the CJK
// case splits like the others.
const std::set<char32_t> kMarks{U'.', U',', U'?', U'!', U'\u3002'};

// One table row for a single update on a fresh layer: the expected committed and ghost parts, and
// the mark named in the commit reason, or nullopt when nothing is committed.
struct HypothesisCase {
    std::string hypothesis;
    std::string committed;
    std::string ghost;
    std::optional<std::string> mark;
};

TEST(PunctuationCommitLayer, SplitsAHypothesisAtItsLastMark) {
    // The cut is at the last mark of any kind. In "Really? no, maybe" that is the comma, so the
    // committed text runs to "no, " and the reason is punctuation(","), not "?". "Done." gains a
    // space ("Done. "), while "One.\n\n" keeps its line breaks and gets no added space.
    const std::vector<HypothesisCase> cases{
        {"Hello world. How are", "Hello world. ", "How are", "."},
        {"Done.", "Done. ", "", "."},
        {"One.\n\nTwo", "One.\n\n", "Two", "."},
        {"Yes, well. and then", "Yes, well. ", "and then", "."},
        {"Really? no, maybe", "Really? no, ", "maybe", ","},
        {"你好\u3002世界", "你好\u3002 ", "世界", "\u3002"},
        {"no mark here", "", "no mark here", std::nullopt},
        {"", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hypothesis);
        // A new layer for each row, so the generation difference counts only the one update.
        PunctuationCommitLayer layer(60.0, kMarks, false);
        const auto before = layer.debounceGeneration();
        const auto update = layer.update(c.hypothesis);
        EXPECT_EQ(update.committedText, c.committed);
        EXPECT_EQ(update.ghostText, c.ghost);
        // However the text is split, totalText is the committed part followed by the ghost part.
        EXPECT_EQ(update.totalText, c.committed + c.ghost);
        if (c.mark) {
            EXPECT_EQ(update.lastCommitReason, CommitReason::punctuation(*c.mark));
            // Cancelled once, not restarted, even with ghost text left over.
            EXPECT_EQ(layer.debounceGeneration(), before + 1);
        } else {
            EXPECT_FALSE(update.lastCommitReason.has_value());
            // Without a commit the generation moves by two, which fits a cancel followed by a
            // restart of the timer for the ghost text. This contrasts with the single step
            // asserted after a punctuation commit.
            EXPECT_EQ(layer.debounceGeneration(), before + 2);
        }
    }
}

TEST(PunctuationCommitLayer, CommitsAndResetsReportInOrder) {
    PunctuationCommitLayer layer(60.0, kMarks, false);
    std::vector<CommitLayerUpdate> seen;
    // Records every reported update, so the order and count of reports can be checked after the
    // calls.
    layer.setUpdateCallback([&](const CommitLayerUpdate& u) { seen.push_back(u); });

    layer.update("hello");
    auto update = layer.manualCommit();
    EXPECT_EQ(update.committedText, "hello");
    EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());

    // The punctuation commit keeps the words apart from the text committed by hand.
    update = layer.update("world. again");
    // The text committed by hand and the next punctuation commit are joined with one space:
    // "hello" + "world. ".
    EXPECT_EQ(update.committedText, "hello world. ");
    EXPECT_EQ(update.ghostText, "again");

    update = layer.endOfUtterance();
    // End of utterance commits the ghost text "again" as it stands, with no space added because it
    // ends in no mark.
    EXPECT_EQ(update.committedText, "hello world. again");
    EXPECT_EQ(update.totalText, "hello world. again");
    EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());

    // Nothing to commit still reports, with the texts unchanged.
    update = layer.manualCommit();
    EXPECT_EQ(update.committedText, "hello world. again");
    EXPECT_EQ(update.ghostText, "");
    EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());

    update = layer.reset();
    EXPECT_EQ(update.committedText, "");
    EXPECT_EQ(update.ghostText, "");
    EXPECT_EQ(update.totalText, "");
    EXPECT_FALSE(update.lastCommitReason.has_value());

    // Six reports come from six calls: update, manualCommit, update, endOfUtterance, the empty
    // manualCommit and reset. Index 2 is therefore the punctuation commit and index 5 the reset.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_FALSE(seen[0].lastCommitReason.has_value());
    EXPECT_EQ(seen[0].ghostText, "hello");
    EXPECT_EQ(seen[2].lastCommitReason, CommitReason::punctuation("."));
    EXPECT_EQ(seen[5].totalText, "");
    // Punctuation reasons are equal only when they carry the same mark.
    EXPECT_FALSE(CommitReason::punctuation(".") == CommitReason::punctuation(","));
}

TEST(PunctuationCommitLayer, TimeoutCommitsTheGhostText) {
    // A zero timeout makes the debounce timer commit as soon as it runs, with no injected sleeper.
    PunctuationCommitLayer layer(0.0, kMarks, true);
    std::promise<CommitLayerUpdate> timedOut;
    std::atomic<bool> fired{false};
    layer.update("first");
    layer.manualCommit();
    // The callback is installed only after "first" is committed by hand, so the earlier reports
    // never reach it. The fired flag makes sure set_value runs once, because a second timeout
    // report would otherwise set the promise twice.
    layer.setUpdateCallback([&](const CommitLayerUpdate& u) {
        if (u.lastCommitReason == CommitReason::debounceTimeout() && !fired.exchange(true)) {
            timedOut.set_value(u);
        }
    });
    const auto update = layer.update("second part");
    EXPECT_EQ(update.ghostText, "second part");
    auto future = timedOut.get_future();
    // The 30 s limit turns a timer that never fires into a test failure instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto committed = future.get();
    // The timer commit joins the ghost text to the text committed earlier with one space.
    EXPECT_EQ(committed.committedText, "first second part");
    EXPECT_EQ(committed.ghostText, "");
    EXPECT_EQ(layer.committedText(), "first second part");
}

// A sleeper whose first sleep ends only when the test opens the gate, ignoring cancellation;
// later sleeps last until they are cancelled.
class GatedSleeper {
  public:
    // The first call signals that a sleep has begun and then ignores the stop token until open()
    // is called. Later calls block until their stop token is requested, because the predicate
    // never becomes true.
    void operator()(std::chrono::nanoseconds, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (calls_++ == 0) {
            wake_.notify_all();
            wake_.wait(lock, [&] { return open_; });
            return;
        }
        wake_.wait(lock, stop, [] { return false; });
    }
    // Returns once the first sleep has begun, so the test knows a timer is in flight.
    void waitUntilSleeping() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return calls_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        wake_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    int calls_ = 0;
    bool open_ = false;
};

// The first timer is held inside its sleep while "second" supersedes it. After the gate opens,
// that timer must not commit "first".
TEST(PunctuationCommitLayer, SupersededTimerCommitsNothing) {
    auto sleeper = std::make_shared<GatedSleeper>();
    PunctuationCommitLayer layer(
        0.5, kMarks, true, [sleeper](auto duration, auto stop) { (*sleeper)(duration, stop); });
    std::mutex mutex;
    std::vector<CommitLayerUpdate> seen;
    layer.setUpdateCallback([&](const CommitLayerUpdate& u) {
        std::lock_guard lock(mutex);
        seen.push_back(u);
    });

    layer.update("first");
    // Waits until the timer for "first" is sleeping, so that the second update has to cancel a
    // timer that is actually running.
    sleeper->waitUntilSleeping();
    const auto generation = layer.debounceGeneration();
    // The second hypothesis cancels the first timer while it sleeps; it waits for that timer.
    auto second = std::async(std::launch::async, [&] { return layer.update("second"); });
    while (layer.debounceGeneration() == generation) std::this_thread::yield();
    sleeper->open();
    EXPECT_EQ(second.get().ghostText, "second");
    // Cancels the timer started by "second"; its sleep lasts until cancelled, so without this call
    // it would never end.
    layer.cancelDebounceTimer();

    std::lock_guard lock(mutex);
    // Only the two update reports arrive, and neither carries a commit reason.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& u : seen) EXPECT_FALSE(u.lastCommitReason.has_value());
    EXPECT_EQ(layer.committedText(), "");
}

TEST(PunctuationCommitLayer, RejectsAnUnusableTimeout) {
    // Negative, infinite, NaN and very large timeouts are all refused at construction.
    for (double timeout : {-1.0, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), 1e12}) {
        EXPECT_THROW(PunctuationCommitLayer(timeout, kMarks, true), std::invalid_argument);
    }
}

}  // namespace
}  // namespace sonaveil
