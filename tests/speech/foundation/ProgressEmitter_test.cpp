/*
 * Tests for ProgressEmitter and the Channel it streams through. ensureSession opens a stream once
 * and sends 0.0, and report sends values clamped to [0, 1]. report drops NaN and any value sent
 * while no session is open. finishSession sends 1.0 and closes the stream, while failSession makes
 * the stream raise its error once after the buffered values. The Channel tests check ordered
 * delivery across threads, that send fails after finish, and that a stop request ends a blocked
 * reader.
 */
#include "sonaveil/foundation/ProgressEmitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sonaveil/foundation/Channel.hpp"

namespace sonaveil {
namespace {

// Reads until next() returns no value, so it needs the stream to be finished or it would block.
std::vector<double> drain(ProgressStream& stream) {
    std::vector<double> values;
    while (auto v = stream.next()) values.push_back(*v);
    return values;
}

TEST(ProgressEmitter, OpenReportFinishDeliversClampedValuesEndingWithOneAndDropsNaN) {
    ProgressEmitter emitter;
    emitter.report(0.3);  // no stream open: dropped
    auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream);  // same stream, 0.0 sent once
    emitter.report(0.5);
    emitter.report(1.7);
    emitter.report(-2.0);
    emitter.report(std::nan(""));  // carries no progress: dropped
    emitter.finishSession();
    EXPECT_FALSE(emitter.isActive());
    // 0.0 from opening, 0.5 as sent, 1.7 clamped to 1.0, −2.0 clamped to 0.0, NaN dropped and 1.0
    // from the finish.
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.5, 1.0, 0.0, 1.0}));
    emitter.report(0.4);  // after the finish: dropped
    EXPECT_EQ(stream->next(), std::nullopt);
}

TEST(ProgressEmitter, FinishOnANewEmitterDoesNothing) {
    ProgressEmitter emitter;
    emitter.finishSession();
    EXPECT_FALSE(emitter.isActive());
    auto stream = emitter.ensureSession();
    // tryNext does not wait: the opening 0.0 is buffered, and after it the still-open stream
    // yields nothing.
    EXPECT_EQ(stream->tryNext(), 0.0);
    EXPECT_EQ(stream->tryNext(), std::nullopt);  // nothing more buffered, still open
}

TEST(ProgressEmitter, FailureEndsTheOldStreamAndTheNextSessionStartsAfresh) {
    ProgressEmitter emitter;
    auto first = emitter.ensureSession();
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder broke")));
    // Values sent before the failure are still delivered ahead of the error.
    EXPECT_EQ(first->next(), 0.0);
    EXPECT_THROW(
        {
            try {
                first->next();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "decoder broke");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(first->next(), std::nullopt);  // the error is delivered once

    auto second = emitter.ensureSession();
    // After a failure the next session is a new stream that again starts with 0.0.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->next(), 0.0);
}

TEST(Channel, ReaderOnAnotherThreadSeesEveryValueInOrder) {
    Channel<int> channel;
    auto reader = std::async(std::launch::async, [&] {
        std::vector<int> got;
        while (auto v = channel.next()) got.push_back(*v);
        return got;
    });
    for (int i = 0; i < 1000; ++i) channel.send(i);
    channel.finish();
    // send reports false once the channel is finished, and the value is not delivered.
    EXPECT_FALSE(channel.send(5));
    const auto got = reader.get();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Channel, AStopRequestEndsAWaitingReader) {
    Channel<int> channel;
    std::stop_source stop;
    auto reader = std::async(std::launch::async, [&] { return channel.next(stop.get_token()); });
    // The pause lets the reader reach its wait before the stop is requested, so the stop ends a
    // blocked next().
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
    EXPECT_THROW(reader.get(), CancellationError);
}

}  // namespace
}  // namespace sonaveil
