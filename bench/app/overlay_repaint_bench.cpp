// The recording overlay's cost while it follows the microphone: 10 s of level updates at the
// recorder's rate (every 100 ms) with the overlay on screen, against the same 10 s of updates
// with the overlay hidden. Prints the process's share of one core for each, measured with the
// CPU share sampler, the median of several rounds (sides alternated) and their difference
// (goal: under 2 % of one core for the overlay).
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "XvfbServer.hpp"
#include "system/CpuUsage.hpp"
#include "ui/overlays/NotchOverlayManager.hpp"

namespace {

double feedLevels(parlowen::NotchOverlayManager& overlay, int milliseconds) {
    platform::system::CpuUsageSampler sampler;
    sampler.sample();
    QElapsedTimer clock;
    clock.start();
    int step = 0;
    while (clock.elapsed() < milliseconds) {
        const float level = 0.5f + 0.45f * std::sin(static_cast<float>(step++) * 0.7f);
        overlay.audioState()->setLevel(level);
        QTest::qWait(100);
    }
    return sampler.sample().value_or(0.0);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    parlowen::testing::XvfbServer xvfb;
    if (!xvfb.use()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    parlowen::NotchOverlayManager overlay(
        parlowen::NotchOverlayManager::Dependencies{[](auto, const auto&, const auto&) {}, {}, {}});

    auto shown = [&](bool visible) {
        visible ? overlay.expand() : overlay.hide();
        if (!QTest::qWaitFor([&] { return overlay.isVisible() == visible; }, 5000))
            std::fprintf(stderr, "the overlay did not follow\n");
        QTest::qWait(300);
    };
    shown(true);
    feedLevels(overlay, 2000);  // warm-up
    constexpr int rounds = 3;
    std::vector<double> withOverlay, without;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which side goes first.
        for (bool visible : {round % 2 == 0, round % 2 != 0}) {
            shown(visible);
            (visible ? withOverlay : without).push_back(feedLevels(overlay, 10000));
        }
    }
    const double on = median(withOverlay), off = median(without);
    std::printf(
        "10 s of level updates, median of %d: overlay shown %.2f %% of a core, hidden "
        "%.2f %%, overlay's share %.2f %% (goal: < 2 %%), ratio %.2f\n",
        rounds, on, off, on - off, off > 0 ? on / off : 0.0);
    return 0;
}
