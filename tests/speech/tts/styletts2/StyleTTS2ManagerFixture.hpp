/*
 * Sets up, for each StyleTTS2 manager test, a loopback hub that serves the style repository and
 * the kokoro repository, plus a sandboxed HOME. The kokoro repository holds the G2P encoder and
 * decoder folders, their vocabulary and a one-word lexicon. SetUp publishes both repositories
 * before any test body runs, and TearDown drops the HOME sandbox before the hub fixture's own
 * teardown, the reverse of the setup order. Every manager built here shares the fixture's script,
 * recorder and G2P model, so a test can read back what the synthetic stages were called with.
 */
#pragma once
// A loopback hub serving the StyleTTS2 models, the G2P pair and the lexicon, a temporary
// HOME, and managers made with the synthetic stages and a G2P model of their own.
#include <gtest/gtest.h>

#include <cmath>

#include <audiofile/AudioFileWriter.hpp>

#include "sonaveil/tts/frontend/G2PModel.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Manager.hpp"
#include "tts/styletts2/StyleTTS2TestSupport.hpp"
#include "tts/support/G2PPairWriter.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::styletts2test {

class StyleTTS2ManagerFixture : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        hubtest::HubFixture::SetUp();
        home_ = std::make_unique<ttstest::HomeSandbox>();
        styleRepo(staging_.path() / "style").publish(server());
        ttstest::writeG2PPair(staging_.path() / "kokoro");
        // The lexicon holds only "hello", so every other word has to come through the G2P pair;
        // the manager tests use this to tell the two paths apart.
        kokoroRepo_.folder("G2PEncoder.mlmodelc", staging_.path() / "kokoro" / "G2PEncoder.mlmodelc")
            .folder("G2PDecoder.mlmodelc", staging_.path() / "kokoro" / "G2PDecoder.mlmodelc")
            .file("g2p_vocab.json", ttstest::kG2PPairVocabulary)
            .file("us_lexicon_cache.json",
                  R"({"lower": {"hello": ["h", "ə", "l", "O"]}, "caseSensitive": {}})")
            .publish(server());
    }
    void TearDown() override {
        home_.reset();
        hubtest::HubFixture::TearDown();
    }
    std::unique_ptr<StyleTTS2Manager> manager(std::optional<fs::path> directory = std::nullopt,
                                              platform::ml::ComputeUnits units = platform::ml::ComputeUnits::cpuOnly) {
        // Each manager gets the fixture's script_ and recorder_ and a pointer to g2p_, so g2p_
        // must outlive any manager returned here.
        return std::make_unique<StyleTTS2Manager>(
            std::move(directory), units, StyleTTS2Manager::Hooks{syntheticLoader(syntheticStages(script_, recorder_)), &g2p_});
    }
    // A reference recording: `frames` frames of a tone in `channels` channels at `rate` Hz.
    fs::path reference(const std::string& name, int rate, int channels, std::size_t frames) {
        std::vector<float> interleaved(frames * static_cast<std::size_t>(channels));
        // A 0.2-amplitude sine keeps the file from being silent; with zero frames the vector is
        // empty and the file holds no samples.
        for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = 0.2f * std::sin(0.01f * static_cast<float>(i));
        const fs::path file = sandbox_.path() / name;
        platform::audiofile::writeAudioFile(file, platform::audiofile::FileType::wav,
                                            platform::audiofile::SampleEncoding::pcm16, rate, channels, interleaved);
        return file;
    }
    const ttstest::HomeSandbox& home() const { return *home_; }

    testsupport::TempDir staging_;
    std::unique_ptr<ttstest::HomeSandbox> home_;
    hubtest::FakeRepo kokoroRepo_{kKokoroRepo};
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    G2PModel g2p_;
};

}  // namespace sonaveil::styletts2test
