// The library's number texts read the same in every locale: an application that took a German
// desktop's locale from the environment still logs "1.5", not "1,5".
#include <gtest/gtest.h>

#include "DecimalCommaLocale.hpp"
#include "sonaveil/asr/ASRPerformanceMetrics.hpp"
#include "sonaveil/diarization/timeline/DiarizerSegment.hpp"
#include "sonaveil/foundation/SystemInfo.hpp"
#include "sonaveil/streaming/vad/VadSegmentationConfig.hpp"

namespace sonaveil {
namespace {

TEST(NumberText, NumberTextsKeepTheDecimalPointUnderAGermanLocale) {
    testsupport::DecimalCommaLocale german;
    ASSERT_EQ(german.problem(), "");

    EXPECT_EQ(SystemInfo::formatMemoryBytes((7u << 20) / 2), "3.5 MB");

    ASRPerformanceMetrics metrics;
    metrics.encoderTime = 0.25;
    metrics.rtfx = 12.5;
    const std::string summary = metrics.summary();
    EXPECT_NE(summary.find("- Encoder: 0.250s"), std::string::npos) << summary;
    EXPECT_NE(summary.find("- RTFx: 12.5x real-time"), std::string::npos) << summary;
    EXPECT_EQ(summary.find(','), std::string::npos) << summary;

    // Refusals name the value as it was given.
    const auto refusal = [](auto refuse) {
        try {
            refuse();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no refusal");
    };
    EXPECT_EQ(refusal([] { VadSegmentationConfig(-1.5); }),
              "VadSegmentationConfig: minSpeechDuration -1.500000 is out of range");
    EXPECT_EQ(refusal([] { diarizerFramesFromSeconds(1e20f, 0.5f); }),
              "Seconds 100000002004087734272.000000 over a frame of 0.500000 s give no 64-bit "
              "frame count");
}

}  // namespace
}  // namespace sonaveil
