#include "NotchExpandedView.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace parlowen {
namespace {

using View = NotchExpandedView;

TEST(NotchBarHeightTest, RestsAtFourPointsInSilence) {
    for (int i = 0; i < View::barCount; ++i) {
        for (double t : {0.0, 0.37, 12345.6}) EXPECT_DOUBLE_EQ(View::barHeight(i, t, 0.0f), 4.0);
    }
}

TEST(NotchBarHeightTest, FollowsTheLevelUpToFullSwing) {
    const double t = 7.25;
    for (int i = 0; i < View::barCount; ++i) {
        const double full = View::barHeight(i, t, View::fullLevel);
        EXPECT_DOUBLE_EQ(View::barHeight(i, t, 1.0f), full);
        EXPECT_DOUBLE_EQ(View::barHeight(i, t, 5.0f), full);
        // Half the full level: half the level-dependent part.
        EXPECT_NEAR(View::barHeight(i, t, View::fullLevel / 2) - 4.0, (full - 4.0) / 2, 1e-9);
    }
    // One value worked by hand: bar 1 at t = 0 and full level.
    EXPECT_NEAR(View::barHeight(1, 0.0, 1.0f),
                (0.6 + 0.4 * std::sin(1.7)) * 30.0 * (1.0 - 0.2 / 3.0 * 2.0) + 4.0, 1e-12);
}

TEST(NotchBarHeightTest, SwingIsSymmetricAroundTheMiddleBar) {
    // Over a long stretch of time each bar sweeps its whole range.
    const std::vector<std::pair<double, double>> ranges{
        {8.8, 28.0}, {9.2, 30.0}, {9.6, 32.0}, {10.0, 34.0}, {9.6, 32.0}, {9.2, 30.0}, {8.8, 28.0}};
    for (int i = 0; i < View::barCount; ++i) {
        double low = 1e9;
        double high = 0.0;
        for (double t = 0.0; t < 60.0; t += 0.001) {
            const double h = View::barHeight(i, t, 1.0f);
            low = std::min(low, h);
            high = std::max(high, h);
        }
        EXPECT_NEAR(low, ranges[i].first, 0.01) << "bar " << i;
        EXPECT_NEAR(high, ranges[i].second, 0.01) << "bar " << i;
    }
}

}  // namespace
}  // namespace parlowen
