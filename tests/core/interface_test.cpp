/*
 * Exercises the core's free-standing interface: fixed constants, word counting by Unicode white
 * space, field-by-field equality and hashing of the record types, the poisoning lock helpers and
 * the shared runtime. Each test stands on its own. Only the lock test depends on the order of its
 * steps, because a PoisonMutex stays poisoned once a fault has marked it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "quorvale/core/core.hpp"
#include "quorvale/core/runtime.hpp"
#include "quorvale/core/sync.hpp"

namespace core = quorvale::core;

namespace {

TEST(InterfaceTest, ConstantsAndVersionNeverChange) {
    // Repeated three times to show that every call returns the same values, not only the first.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(core::get_default_vad_threshold(), 0.55f);
        EXPECT_FLOAT_EQ(core::get_minimum_audio_duration(), 1.2f);
        EXPECT_EQ(core::get_whisper_sample_rate(), 16000u);
        EXPECT_EQ(core::get_version(), "0.4.0");
    }
}

TEST(InterfaceTest, CountWordsSplitsAtUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        std::int64_t words;
    };
    // Counts follow the Unicode White_Space property. U+0085, U+1680, U+2000, U+200A, U+2028,
    // U+2029, U+202F, U+205F, U+3000, VT and FF all split words. The information separators 0x1C
    // to 0x1F, zero-width space, NUL and ill-formed bytes stay inside a word. For example,
    // "caf\xc3 \xff\xfe x" splits only at its two spaces and gives 3 words.
    const Case cases[] = {
        {"", 0},
        {"   ", 0},
        {"a  b", 2},
        {"one  two\nthree", 3},
        {"\t lead and trail \r\n", 3},
        {"word\u00a0word", 2},                               // no-break space
        {"a\u0085b\u1680c\u2000d\u200ae\u2028f\u2029g", 7},  // other White_Space characters
        {"x\u202fy\u205fz\u3000w\v\fv", 5},
        {"a\x1c"
         "b\x1f"
         "c",
         1},                        // information separators are not white space here
        {"a\u200bb", 1},            // zero-width space has no White_Space property
        {"caf\xc3 \xff\xfe x", 3},  // malformed UTF-8 counts as word characters
        {"end\xe2\x80", 1},         // truncated sequence at the very end
        {std::string("a\0b c", 5), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(core::count_words(c.text), c.words);
    }
}

TEST(InterfaceTest, RecordsCompareAndHashByField) {
    core::Transcript a{7, "text", "2024-01-01T00:00:00Z", 10, "model", 1};
    core::Transcript b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<core::Transcript>{}(a), std::hash<core::Transcript>{}(b));
    // Clearing only the optional model name is enough to make the records unequal, so the set
    // keeps a and b: two elements from three inserts.
    b.model_name.reset();
    EXPECT_NE(a, b);
    std::unordered_set<core::Transcript> transcripts{a, b, a};
    EXPECT_EQ(transcripts.size(), 2u);

    // The bool field takes part in hashing and equality: two records that differ only in
    // is_downloaded are kept apart.
    core::ModelInfoWithStatus m{"ggml-base.bin", "https://x", 142, "Base", false};
    auto m2 = m;
    m2.is_downloaded = true;
    EXPECT_EQ((std::unordered_set<core::ModelInfoWithStatus>{m, m2, m}.size()), 2u);

    // The float percent field takes part too: 10.0 and 11.0 give two set elements.
    core::DownloadProgress p{10, 100, 10.0f, "downloading", "Downloading"};
    auto p2 = p;
    p2.percent = 11.0f;
    EXPECT_EQ((std::unordered_set<core::DownloadProgress>{p, p2, p}.size()), 2u);
}

TEST(InterfaceTest, PoisonedMutexFailsOnlyAfterAFault) {
    core::PoisonMutex mutex;
    // An ordinary CoreError leaves the lock usable.
    EXPECT_THROW(core::withLock(mutex, [] { throw core::CoreError::databaseError("x"); }),
                 core::CoreError);
    // A CoreError thrown inside the body is passed through as an ordinary failure, and the lock
    // can still be taken afterwards.
    EXPECT_EQ(core::withLock(mutex, [] { return 1; }), 1);
    // Any other fault marks it broken for good.
    EXPECT_THROW(core::withLock(mutex, []() -> int { throw std::logic_error("boom"); }),
                 std::logic_error);
    // After a fault of any other exception type, every later withLock throws InternalError with
    // the poisoned message instead of running the body.
    try {
        core::withLock(mutex, [] { return 1; });
        ADD_FAILURE() << "poisoned lock was taken";
    } catch (const core::CoreError& e) {
        EXPECT_EQ(e.kind(), core::CoreError::Kind::InternalError);
        EXPECT_EQ(e.message(), "Failed to acquire lock: poisoned lock: another task failed inside");
    }
    // On a poisoned mutex, withLockOr returns its first function's value (-1 here) without
    // throwing, so callers can fall back without a try block.
    EXPECT_EQ(core::withLockOr(
                  mutex, [] { return -1; }, [] { return 1; }),
              -1);
}

TEST(InterfaceTest, RunTimeDrivesJobOnCallerAndWorkElsewhere) {
    core::Runtime& runtime = core::Runtime::shared();
    // shared() returns one instance for the whole process.
    EXPECT_EQ(&runtime, &core::Runtime::shared());
    EXPECT_GE(runtime.workerCount(), 1u);

    const auto caller = std::this_thread::get_id();
    // blockOn runs the job on the calling thread and passes it the runtime. The get() of a spawned
    // task returns the task's value or rethrows the exception the task threw.
    auto result = runtime.blockOn([&](core::Runtime& rt) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        auto background = rt.spawn([] { return std::this_thread::get_id(); });
        auto failing = rt.spawn([]() -> int { throw std::runtime_error("worker failed"); });
        EXPECT_THROW(failing.get(), std::runtime_error);
        return background.get();
    });
    // The spawned task reported a thread id other than the caller's, so spawned work ran on a
    // worker thread.
    EXPECT_NE(result, caller);
}

}  // namespace
