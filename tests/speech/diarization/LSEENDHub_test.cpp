/*
 * Checks that the LS-EEND diarizer gives the same finalized segments per slot whether a two-tone
 * recording is fed in random-sized blocks or processed whole. The fixture points XDG_DATA_HOME
 * into the sandbox, so the model the streaming diarizer fetches from the fake hub lands under
 * sandbox data. TearDown restores the caller's variable. The whole-run diarizer is then built
 * straight from that downloaded folder. segmentsOf flattens a timeline into slot → (start, end)
 * frame pairs, so the two runs compare with one equality.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "LSEENDFixtures.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/diarization/lseend/LSEENDDiarizer.hpp"

namespace sonaveil {
namespace {

namespace fs = std::filesystem;

using Segments = std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>>;

// Keyed by slot in a std::map, so the order in which speakers() yields slots does not matter;
// within a slot, segments keep the order finalizedSegments gives.
Segments segmentsOf(const DiarizerTimeline& timeline) {
    Segments out;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& s : speaker->finalizedSegments()) {
            out[slot].emplace_back(s.startFrame, s.endFrame);
        }
    }
    return out;
}

class LSEENDHub : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        // Saved before the override so TearDown can put it back; a variable that was unset stays
        // nullopt and is unset again.
        if (const char* saved = std::getenv("XDG_DATA_HOME")) saved_ = saved;
        ::setenv("XDG_DATA_HOME", (sandbox_.path() / "data").c_str(), 1);
    }
    // The environment is restored before the base teardown, undoing SetUp in reverse order.
    void TearDown() override {
        if (saved_) {
            ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        HubFixture::TearDown();
    }
    std::optional<std::string> saved_;
};

TEST_F(LSEENDHub, StreamingInRandomBlocksGivesTheSegmentsOfAWholeRun) {
    const fs::path source = sandbox_.path() / "source";
    // This folder uses camel-case config keys; the model test covers the snake-case form.
    lseendtest::writeModelFolder(source, /*snakeCase=*/false);
    hubtest::FakeRepo repo("Veltrion/ls-eend-coreml");
    repo.folder("optimized/ch/300ms/ls_eend_ch_300ms.mlmodelc", source);
    repo.publish(server());

    DiarizerTimelineConfig config = LSEENDDiarizer::defaultTimelineConfig();
    config.minFramesOn = 3;  // tone edges light a slot for a frame at most
    using LS = ModelNames::LSEEND;
    LSEENDDiarizer streaming(LS::Variant::callhome, LS::StepSize::step300ms, config);
    // Constructing the diarizer downloads the step folder; the variant folder ls-eend/ch sits in
    // front of the hub path.
    EXPECT_TRUE(fs::exists(sandbox_.path() / "data/Sonaveil/Models/ls-eend/ch/optimized/ch/300ms/"
                                             "ls_eend_ch_300ms.mlmodelc/coremldata.bin"));
    EXPECT_EQ(streaming.numSpeakers(), 4);

    const auto audio = lseendtest::twoToneRecording();
    std::mt19937 rng(27);
    // Blocks are 1 to 4000 samples long, and the fixed seed keeps the split the same on every run;
    // the last block is clipped to what remains.
    std::uniform_int_distribution<std::size_t> block(1, 4000);
    for (std::size_t at = 0; at < audio.size();) {
        const std::size_t n = std::min(block(rng), audio.size() - at);
        streaming.process(std::span(audio).subspan(at, n), std::nullopt);
        at += n;
    }
    // Closes segments still open at the end of the audio, so they can be compared with the whole
    // run's.
    streaming.finalizeSession();

    // Same on-disk model and timeline config as the streaming run, here on CPU only.
    LSEENDDiarizer whole(std::make_shared<LSEENDModel>(
                             sandbox_.path() / "data/Sonaveil/Models/ls-eend/ch/optimized/ch/"
                                               "300ms/ls_eend_ch_300ms.mlmodelc",
                             platform::ml::ComputeUnits::cpuOnly),
                         config);
    const auto expected =
        segmentsOf(*whole.processComplete(audio, std::nullopt, std::nullopt, true, {}));
    EXPECT_EQ(segmentsOf(*streaming.timeline()), expected);
    // Each tone in its own slot: 400 Hz twice in slot 0, 1100 Hz once in slot 1.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected.at(0).size(), 2u);
    EXPECT_EQ(expected.at(1).size(), 1u);
}

}  // namespace
}  // namespace sonaveil
