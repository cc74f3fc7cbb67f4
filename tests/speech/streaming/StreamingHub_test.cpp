// Streaming engines built by name fetch their model sets from a loopback hub and transcribe a
// synthetic recording.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/streaming/StreamingEouAsrManager.hpp"
#include "sonaveil/streaming/StreamingModelVariant.hpp"
#include "sonaveil/streaming/StreamingNemotronAsrManager.hpp"
#include "streaming/StreamingModelSets.hpp"

namespace sonaveil::test::streaming {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

// The fake repositories publish under these names, so the engines' downloads resolve to the
// loopback server.
const std::string kEouRemote = "Veltrion/parakeet-realtime-eou-120m-coreml";
const std::string kNemotronRemote = "Veltrion/nemotron-speech-streaming-en-0.6b-coreml";

// Feeds a recording in 1024-sample buffers, processing as it goes, like a capture loop.
std::string transcribe(StreamingAsrManager& engine, std::size_t samples) {
    // Each step appends up to 1024 frames, the last buffer holding the remainder, and processes at
    // once; finish handles what is left.
    for (std::size_t start = 0; start < samples; start += 1024) {
        const auto frames =
            static_cast<std::uint32_t>(std::min<std::size_t>(1024, samples - start));
        auto buffer =
            platform::audiofile::PcmBuffer::make(AudioConverter::defaultTargetFormat(), frames);
        float* data = buffer->floatChannelData(0);
        for (std::uint32_t i = 0; i < frames; ++i) {
            // The sample index runs on across buffers, so the 0.2-amplitude sine is continuous
            // from one buffer to the next.
            data[i] = 0.2f * static_cast<float>(std::sin(0.03 * static_cast<double>(start + i)));
        }
        buffer->setFrameLength(frames);
        engine.appendAudio(*buffer);
        engine.processBufferedAudio();
    }
    return engine.finish();
}

class StreamingHubTest : public hubtest::HubFixture {
  protected:
    // Points XDG_DATA_HOME into the fixture's model folder so the engines download and cache
    // there. The previous value is saved for TearDown.
    void SetUp() override {
        HubFixture::SetUp();
        if (const char* old = ::getenv("XDG_DATA_HOME")) oldDataHome_ = old;
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
    }
    // Restores or unsets XDG_DATA_HOME before the base fixture tears down, so later tests start
    // from the same environment.
    void TearDown() override {
        if (oldDataHome_) {
            ::setenv("XDG_DATA_HOME", oldDataHome_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        HubFixture::TearDown();
    }
    fs::path data() const { return models() / "data"; }
    // The folder the ms1120 Nemotron engine downloads into. A test fills it partly to stand for an
    // interrupted download.
    fs::path nemotronFolder() const {
        return data() / "Sonaveil" / "Models" / "nemotron-streaming" / "1120ms";
    }
    void publishNemotron() {
        // Chunks 0 to 2 emit "good", "morn" and "ing" in frame 0, and blank 8 fills the rest.
        // "ing" has no word marker, so it joins "morn" into "morning".
        writeNemotronModelSet(staging_.path() / "nemotron", {{1, 8}, {2, 8}, {3, 8}, {8, 8}},
                              R"({"1": "▁good", "2": "▁morn", "3": "ing"})");
        hubtest::FakeRepo repository(kNemotronRemote);
        // The set goes under nemotron_coreml_1120ms, the folder the ms1120 engine fetches.
        repository.folder("nemotron_coreml_1120ms", staging_.path() / "nemotron");
        repository.publish(server());
    }

    testsupport::TempDir staging_;
    std::optional<std::string> oldDataHome_;
};

TEST_F(StreamingHubTest, EouEngineFetchesItsSetAndConfirmsTheEndOfUtterance) {
    // "hello" and "world" in windows 0 and 1, then 17 windows that end the utterance.
    std::vector<std::vector<int>> script(40, {1026, 1026});
    script[0] = {5, 1026};
    script[1] = {6, 1026};
    // Windows 2 to 18 hold 1024, the end symbol, in frame 0. That is 17 windows, 16 steps of 80 ms
    // after the first.
    for (int w = 2; w <= 18; ++w) script[static_cast<std::size_t>(w)] = {1024, 1026};
    writeEouModelSet(staging_.path() / "eou", script, R"({"5": "▁hello", "6": "▁world"})");
    hubtest::FakeRepo repository(kEouRemote);
    repository.folder("160ms", staging_.path() / "eou");
    repository.publish(server());

    auto engine = makeEngine(StreamingModelVariant::parakeetEou160ms);
    engine->loadModels();
    // The downloaded set lands under data/Sonaveil/Models, in a 160ms subfolder of the
    // repository's folder.
    EXPECT_TRUE(fs::exists(data() / "Sonaveil" / "Models" / "parakeet-eou-streaming" /
                           "parakeet-eou-streaming" / "160ms" / "vocab.json"));
    // The end-of-utterance callback belongs to the concrete class, hence the cast.
    auto& eou = dynamic_cast<StreamingEouAsrManager&>(*engine);
    std::vector<std::string> ends;
    eou.setEouCallback([&](const std::string& text) { ends.push_back(text); });

    const std::size_t samples = 30 * 1280;
    // 30 steps of 1280 samples run windows 0 to 28, all within the 40 scripted rows.
    for (std::size_t start = 0; start < samples; start += 1280) {
        eou.appendSamples(std::vector<float>(1280, 0.1f));
        eou.processBufferedAudio();
    }
    EXPECT_EQ(ends, std::vector<std::string>{"hello world"});
    // A single confirmation, timed at 19 x 80 = 1520 ms, where window 18's step ends.
    EXPECT_EQ(eou.getEouTimestampsMs(), std::vector<std::int64_t>{19 * 80});
    // Token times are (window x 2 + frame) x 40 ms: window 0 frame 0 gives 0, window 1 frame 0
    // gives 80.
    EXPECT_EQ(eou.getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 80}));
    EXPECT_EQ(eou.finish(), "hello world");

    // A second engine finds the cached set and reads the recording through the converter.
    auto again = makeEngine(StreamingModelVariant::parakeetEou160ms);
    // Clearing the request log first lets the empty check show that the second load read only the
    // cache.
    server().clearRequests();
    again->loadModels();
    EXPECT_TRUE(server().requestKeys().empty());
    // 20 x 1280 samples fed in 1024-frame buffers still cover windows 0 and 1, so the same words
    // come out.
    EXPECT_EQ(transcribe(*again, 20 * 1280), "hello world");
}

TEST_F(StreamingHubTest, NemotronEngineFetchesItsSetAndTranscribes) {
    publishNemotron();
    auto engine = makeEngine(StreamingModelVariant::nemotron1120ms);
    engine->loadModels();
    // The ms1120 variant is named by its 560 ms chunk, the chunk_ms in metadata.json, which the
    // log line reports with 56 mel frames.
    EXPECT_EQ(engine->displayName(), "Nemotron 0.6B (560ms)");
    // 8960 samples are one 560 ms chunk at 16 kHz, so this feeds two whole chunks plus 3000
    // samples for finish.
    EXPECT_EQ(transcribe(*engine, 8960 * 2 + 3000), "good morning");
    EXPECT_THAT(log().messages("NemotronStreaming"),
                Contains("Loaded config: 560ms chunks, 56 mel frames"));
}

TEST_F(StreamingHubTest, AnInterruptedNemotronDownloadIsCompleted) {
    publishNemotron();
    // Only the encoder arrived before the interruption.
    fs::create_directories(nemotronFolder() / "encoder");
    // Copies only the encoder folder into place, as if the download had stopped after it.
    fs::copy(staging_.path() / "nemotron" / "encoder", nemotronFolder() / "encoder",
             fs::copy_options::recursive);
    server().clearRequests();

    StreamingNemotronAsrManager engine({}, NemotronChunkSize::ms1120);
    engine.loadModels();
    EXPECT_TRUE(engine.isLoaded());
    // loadModels fetches the missing tokenizer once and does not fetch the encoder file already
    // present.
    EXPECT_EQ(server().requestCount(hubtest::FakeRepo::fileKey(
                  kNemotronRemote, "nemotron_coreml_1120ms/tokenizer.json")),
              1u);
    EXPECT_EQ(
        server().requestCount(hubtest::FakeRepo::fileKey(
            kNemotronRemote, "nemotron_coreml_1120ms/encoder/encoder_int8.mlmodelc/model.mil")),
        0u);
}

}  // namespace
}  // namespace sonaveil::test::streaming
