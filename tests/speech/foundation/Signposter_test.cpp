/*
 * Tests that Signposter intervals write their begin and end lines through the diarization logger.
 * RecordedLog captures the lines. Each interval gives one begin and one end line, of debug type in
 * the PointsOfInterest category. The end line comes exactly once whether the interval is ended
 * explicitly, moved first, ended twice or simply destroyed.
 */
#include "sonaveil/foundation/Signposter.hpp"

#include <gtest/gtest.h>

#include "diarization/DiarizationTestSupport.hpp"

namespace sonaveil {
namespace signposter_test {

TEST(SignposterTest, IntervalsAreDebugLinesOfThePointsOfInterestCategory) {
    testing::RecordedLog log;
    const Signposter signposter = Signposter::diarization();
    EXPECT_EQ(signposter.logger().subsystem(), "com.sonaveil.diarization");
    {
        auto interval = signposter.beginInterval("VBx Clustering Algorithm");
        // Moving the interval must transfer its pending end, so the moved-from object writes
        // nothing when it is destroyed.
        auto moved = std::move(interval);
        moved.end();
        // A second end on an already ended interval writes no further line.
        moved.end();
    }
    { auto scoped = signposter.beginInterval("KMeans Clustering"); }
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 4u) << "one end line per interval, also when moved or ended twice";
    const std::vector<std::string> starts = {"Begin VBx Clustering Algorithm #",
                                             "End VBx Clustering Algorithm #",
                                             "Begin KMeans Clustering #", "End KMeans Clustering #"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].category, "PointsOfInterest");
        EXPECT_EQ(lines[i].type, SystemLogType::debug);
        EXPECT_TRUE(lines[i].message.starts_with(starts[i])) << lines[i].message;
    }
    // The end line carries the elapsed time in milliseconds.
    EXPECT_NE(lines[1].message.find(" ms"), std::string::npos);
}

}  // namespace signposter_test
}  // namespace sonaveil
