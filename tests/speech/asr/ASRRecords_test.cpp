/*
 * Tests for the ASR records: the configuration's defaults and how it clamps chunk concurrency, the
 * result's keyed JSON form (writing, reading back, refusing bad input), its real-time factor and
 * text replacement, the metrics summary text, and each error kind with its message. Each test
 * builds values directly and compares them with literal expected strings or with the values read
 * back from their own JSON. fullResult supplies a result with every optional field set except the
 * metrics' last, and the round-trip and replacement tests share it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "sonaveil/asr/ASRConfig.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/asr/ASRResult.hpp"
#include "sonaveil/foundation/DecodingError.hpp"

namespace sonaveil {
namespace {

TEST(ASRConfig, DefaultsAndConcurrencyClamp) {
    const auto& d = ASRConfig::defaultConfig();
    // Comparing addresses shows defaultConfig hands out one shared object, not a fresh copy per
    // call.
    EXPECT_EQ(&d, &ASRConfig::defaultConfig());
    EXPECT_EQ(d.sampleRate(), 16000);
    EXPECT_EQ(d.encoderHiddenSize(), 1024);
    EXPECT_EQ(d.parallelChunkConcurrency(), 4);
    EXPECT_TRUE(d.streamingEnabled());
    // At the 16000 Hz rate above, 480000 samples is 30 seconds of audio.
    EXPECT_EQ(d.streamingThreshold(), 480000);
    EXPECT_TRUE(d.melChunkContext());
    EXPECT_FALSE(d.dualDecodeArbitration());
    const auto& t = d.tdtConfig();
    EXPECT_TRUE(t.includeTokenDuration);
    EXPECT_EQ(t.maxSymbolsPerStep, 10);
    EXPECT_EQ(t.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(t.blankId, 8192);
    EXPECT_EQ(t.boundarySearchFrames, 20);
    EXPECT_EQ(t.maxTokensPerChunk, 150);
    EXPECT_EQ(t.consecutiveBlankLimit, 5);
    // The TDT settings inside the default ASR configuration equal TdtConfig's own default.
    EXPECT_EQ(t, TdtConfig::defaultConfig());

    // Only the concurrency varies here; the other arguments repeat the default values checked
    // above. Zero and negative values are raised to 1 (0 → 1, -3 → 1), while 1 and 8 are stored as
    // given.
    for (auto [given, stored] : {std::pair{0, 1}, {-3, 1}, {1, 1}, {8, 8}}) {
        const ASRConfig c(16000, TdtConfig{}, 1024, given, true, 480000, true, false);
        EXPECT_EQ(c.parallelChunkConcurrency(), stored) << given;
    }
}

// ctcAppliedTerms is present but empty, so a round trip must keep an empty list apart from an
// absent one; the metrics' last field is left empty, which the test below expects to leave no key.
ASRResult fullResult() {
    ASRResult r;
    r.text = "hello world";
    r.confidence = 0.9f;
    r.duration = 2.5;
    r.processingTime = 0.125;
    r.tokenTimings =
        std::vector<TokenTiming>{{" hello", 42, 0.0, 0.32, 0.75f}, {" world", 7, 0.32, 0.64, 0.5f}};
    r.performanceMetrics = ASRPerformanceMetrics{0.01, 0.2, 0.05, 0.3, 8.5f, 512.0f, std::nullopt};
    r.ctcDetectedTerms = std::vector<std::string>{"Parlowen"};
    r.ctcAppliedTerms = std::vector<std::string>{};
    return r;
}

TEST(ASRResult, KeyedFormRoundTripsAndLeavesOutAbsentFields) {
    ASRResult minimal;
    minimal.text = "hi";
    minimal.confidence = 0.1f;
    minimal.duration = 1.0;
    minimal.processingTime = 0.5;
    const std::string json = minimal.toJson();
    // Keys come out in a fixed order, absent optional fields write nothing, doubles keep a decimal
    // ("1.0"), and the float 0.1f is written as 0.1 rather than its widened double digits.
    EXPECT_EQ(json, R"({"text":"hi","confidence":0.1,"duration":1.0,"processingTime":0.5})");
    EXPECT_EQ(ASRResult::fromJson(json), minimal);

    const ASRResult full = fullResult();
    const std::string fullJson = full.toJson();
    EXPECT_THAT(
        fullJson,
        ::testing::HasSubstr(
            R"("tokenTimings":[{"token":" hello","tokenId":42,"startTime":0.0,"endTime":0.32,"confidence":0.75})"));
    // An absent optional metric writes no key at all, not a null.
    EXPECT_THAT(fullJson, ::testing::Not(::testing::HasSubstr("gpuUtilization")));
    EXPECT_EQ(ASRResult::fromJson(fullJson), full);
    // The standalone encoders and decoders for a single token timing and for the metrics
    // round-trip as well.
    EXPECT_EQ(tokenTimingFromJson(toJson((*full.tokenTimings)[1])), (*full.tokenTimings)[1]);
    EXPECT_EQ(performanceMetricsFromJson(toJson(*full.performanceMetrics)),
              *full.performanceMetrics);
}

TEST(ASRResult, DecodingRejectsMissingAndMistypedFields) {
    // Covers a missing required field, wrong value types, a number too large for a float, a
    // non-integer token id (1.5), a string where a list is expected, a top-level array and
    // truncated text.
    const std::vector<const char*> bad = {
        R"({"text":"hi","confidence":0.1,"duration":1.0})",                    // no processingTime
        R"({"text":5,"confidence":0.1,"duration":1.0,"processingTime":0.5})",  // text not a string
        R"({"text":"a","confidence":"x","duration":1.0,"processingTime":0.5})",
        R"({"text":"a","confidence":1e300,"duration":1.0,"processingTime":0.5})",  // does not fit a
                                                                                   // float
        R"({"text":"a","confidence":0.1,"duration":1.0,"processingTime":0.5,"tokenTimings":[{"token":"x","tokenId":1.5,"startTime":0,"endTime":1,"confidence":1}]})",
        R"({"text":"a","confidence":0.1,"duration":1.0,"processingTime":0.5,"ctcAppliedTerms":"x"})",
        R"([1,2])",
        R"({"text":)",
    };
    // Every bad input fails with DecodingError rather than yielding a partial result.
    for (const char* json : bad) EXPECT_THROW(ASRResult::fromJson(json), DecodingError) << json;
    // An explicit null for an optional field reads as absent.
    const auto r = ASRResult::fromJson(
        R"({"text":"a","confidence":1,"duration":1,"processingTime":2,"tokenTimings":null})");
    EXPECT_FALSE(r.tokenTimings.has_value());
}

TEST(ASRResult, RealTimeFactorAndTextReplacement) {
    ASRResult r = fullResult();
    r.duration = 10;
    r.processingTime = 0.5;
    // The real-time factor is duration over processing time: 10 / 0.5 = 20.
    EXPECT_FLOAT_EQ(r.rtfx(), 20.0f);
    r.processingTime = 0;
    // With no guard on the divisor, 10 / 0 gives infinity and, on the next check, 0 / 0 gives NaN.
    EXPECT_EQ(r.rtfx(), std::numeric_limits<float>::infinity());
    r.duration = 0;
    EXPECT_TRUE(std::isnan(r.rtfx()));

    const ASRResult original = fullResult();
    // Passing nullopt for both term lists clears them; every other field is carried over from the
    // original.
    const ASRResult replaced = original.replacingText("new text", std::nullopt, std::nullopt);
    EXPECT_EQ(replaced.text, "new text");
    EXPECT_FALSE(replaced.ctcDetectedTerms.has_value());
    EXPECT_FALSE(replaced.ctcAppliedTerms.has_value());
    EXPECT_EQ(replaced.tokenTimings, original.tokenTimings);
    EXPECT_EQ(replaced.performanceMetrics, original.performanceMetrics);
    EXPECT_EQ(replaced.confidence, original.confidence);
}

TEST(ASRPerformanceMetrics, SummaryText) {
    // Seconds print with three decimals (0.0123 → 0.012, 1.7623 → 1.762), RTFx and memory with one
    // (12.34 → 12.3, 256.06 → 256.1), and an absent GPU figure prints N/A.
    ASRPerformanceMetrics m{0.0123, 1.5, 0.25, 1.7623, 12.34f, 256.06f, std::nullopt};
    EXPECT_EQ(m.summary(),
              "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 1.500s\n- Decoder: 0.250s\n"
              "- Total: 1.762s\n- RTFx: 12.3x real-time\n- Peak Memory: 256.1 MB\n- GPU "
              "Utilization: N/A");
    m.gpuUtilization = 42.5f;
    // A present GPU figure prints with one decimal and a percent sign.
    EXPECT_THAT(m.summary(), ::testing::EndsWith(" MB\n- GPU Utilization: 42.5%"));
    m.rtfx = std::numeric_limits<float>::infinity();
    // The summary copes with an infinite RTFx, but the JSON encoder refuses it with
    // std::domain_error.
    EXPECT_THROW(toJson(m), std::domain_error);  // JSON has no infinity
}

TEST(ASRError, DescriptionsAndPayloads) {
    const auto ioError = std::make_exception_ptr(
        std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "open"));
    // The text describe gives for the wrapped system_error, spliced into the expected messages of
    // the kinds that carry an exception.
    const std::string ioText = ASRError::describe(ioError);
    struct Case {
        ASRError error;
        ASRError::Kind kind;
        std::string text;
    };
    // Some kinds prefix their detail ("ASR processing failed: "), unsupportedPlatform returns its
    // detail unchanged, and the kinds without arguments have fixed messages.
    const std::vector<Case> cases = {
        {ASRError::processingFailed("Invalid encoder output"), ASRError::Kind::processingFailed,
         "ASR processing failed: Invalid encoder output"},
        {ASRError::unsupportedPlatform("Parakeet models require Apple Silicon"),
         ASRError::Kind::unsupportedPlatform, "Parakeet models require Apple Silicon"},
        {ASRError::streamingConversionFailed(ioError), ASRError::Kind::streamingConversionFailed,
         "Streaming audio conversion failed: " + ioText},
        {ASRError::fileAccessFailed("/tmp/a b.wav", ioError), ASRError::Kind::fileAccessFailed,
         "Failed to access audio file at /tmp/a b.wav: " + ioText},
        {ASRError::notInitialized(), ASRError::Kind::notInitialized,
         "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), ASRError::Kind::invalidAudioData,
         "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), ASRError::Kind::modelLoadFailed,
         "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), ASRError::Kind::modelCompilationFailed,
         "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.what(), c.text);
    }
    // detail() keeps the text without the message prefix; location() and underlying() return the
    // path and the same exception_ptr that were passed in.
    EXPECT_EQ(cases[0].error.detail(), "Invalid encoder output");
    EXPECT_EQ(cases[3].error.location(), "/tmp/a b.wav");
    EXPECT_EQ(cases[3].error.underlying(), ioError);
}

}  // namespace
}  // namespace sonaveil
