// Language packs, voices and the Mimi encoder fetched from a loopback hub into the model folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/foundation/AssetDownloader.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsResourceDownloader.hpp"
#include "tts/pocket_tts/support/PocketTtsStoreSupport.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::pockettest::download_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace Downloader = PocketTtsResourceDownloader;

// Drives PocketTtsResourceDownloader against a loopback hub that serves a staged placeholder pack
// and records every request, then checks what lands under <models>/Models/pocket-tts. ensureModels
// fetches or reuses the v2/<language> pack for one precision and removes the other precision's
// flow model. It backfills a missing bos_before_voice.bin, warning instead of failing when that
// backfill fails and not retrying it. ensureVoice fetches one voice file, and ensureMimiEncoder
// fetches one encoder kept outside any language folder. Request counts taken after clearRequests
// show what a repeat call reuses from disk, and tree snapshots show that failed calls leave
// nothing behind.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class PocketTtsDownloadTest : public hubtest::HubFixture {
  protected:
    // Backfill failures are remembered across calls, so they are cleared before each test;
    // otherwise an earlier failure would suppress a later test's backfill request.
    void SetUp() override {
        HubFixture::SetUp();
        Downloader::resetBackfillFailuresForTesting();
        writePlaceholderPack(staging_.path());
    }
    // The staged pack under v2/english, with entries a download must pass over.
    hubtest::FakeRepo repo() const {
        // Besides the staged pack, the repo holds a Finder file, a verify recording, an
        // .mlpackage, an old constants folder and another language, none of which an english
        // download may fetch.
        hubtest::FakeRepo r(kRemote);
        r.folder("v2/english", staging_.path());
        r.file("v2/english/.DS_Store", "finder")
            .file("v2/english/verify.wav", "RIFF")
            .file("v2/english/cond_step.mlpackage/Manifest.json", "{}")
            .file("v2/english/constants/old.bin", "old")
            .file("v2/german/cond_step.mlmodelc/coremldata.bin", "german");
        return r;
    }
    // The hub mirror's root inside the models folder: packs sit under v2/<language>, and the Mimi
    // encoder sits directly here.
    fs::path repository() const { return models() / "Models" / "pocket-tts"; }
    fs::path english() const { return repository() / "v2" / "english"; }
    std::string fileKey(const std::string& path) const { return hubtest::FakeRepo::fileKey(kRemote, path); }
    std::size_t requests() const { return server_->requestKeys().size(); }
    // Messages of one log type from the downloader's category, used where the type matters, such
    // as the single error a failed backfill writes.
    std::vector<std::string> logged(SystemLogType type) {
        std::vector<std::string> out;
        for (const auto& r : log().records()) {
            if (r.category == "PocketTtsResourceDownloader" && r.type == type) out.push_back(r.message);
        }
        return out;
    }

    testsupport::TempDir staging_;
};

TEST_F(PocketTtsDownloadTest, APackIsDownloadedWithoutSkippedEntriesThenCompletedForTheOtherPrecision) {
    repo().publish(server());
    // fp16 keeps flowlm_step.mlmodelc, while flowlm_stepv2.mlmodelc belongs to int8, so the latter
    // is removed and logged.
    const fs::path folder =
        Downloader::ensureModels(PocketTtsLanguage::english, models(), PocketTtsPrecision::fp16);
    EXPECT_EQ(folder, english());
    EXPECT_THAT(log().messages("PocketTtsResourceDownloader"),
                Contains("Downloading PocketTTS english (fp16) language pack from HuggingFace "
                         "(v2/english)..."));
    for (const char* skipped : {".DS_Store", "verify.wav", "cond_step.mlpackage", "constants"}) {
        EXPECT_FALSE(fs::exists(english() / skipped)) << skipped;
    }
    EXPECT_FALSE(fs::exists(repository() / "v2" / "german"));
    EXPECT_FALSE(fs::exists(english() / "flowlm_stepv2.mlmodelc"));
    EXPECT_THAT(log().messages("PocketTtsResourceDownloader"),
                Contains("Removed unused PocketTTS variant on disk: flowlm_stepv2.mlmodelc"));
    EXPECT_EQ(hubtest::readFile(english() / "constants_bin" / "alba.safetensors"),
              text(safetensors(voiceTensors())));

    // int8 lacks its flow model: only that is fetched, and the fp16 one goes.
    server().clearRequests();
    // Switching to int8 requests only the missing flowlm_stepv2 files, not the shared cond_step,
    // and deletes the fp16 flow model.
    Downloader::ensureModels(PocketTtsLanguage::english, models(), PocketTtsPrecision::int8);
    EXPECT_EQ(server().requestCount(fileKey("v2/english/flowlm_stepv2.mlmodelc/coremldata.bin")), 1u);
    EXPECT_EQ(server().requestCount(fileKey("v2/english/cond_step.mlmodelc/coremldata.bin")), 0u);
    EXPECT_TRUE(fs::exists(english() / "flowlm_stepv2.mlmodelc"));
    EXPECT_FALSE(fs::exists(english() / "flowlm_step.mlmodelc"));
}

TEST_F(PocketTtsDownloadTest, APackStillMissingAnEntryAfterItsDownloadFails) {
    // With the decoder gone from the staged repo, the download cannot supply it, so the
    // completeness check afterwards fails and names the entry.
    fs::remove_all(staging_.path() / "mimi_decoder.mlmodelc");
    repo().publish(server());
    const auto error = caught<PocketTTSError>([&] {
        Downloader::ensureModels(PocketTtsLanguage::english, models(), PocketTtsPrecision::fp16);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PocketTTSError::Kind::downloadFailed);
    EXPECT_THAT(error->detail(), HasSubstr("mimi_decoder.mlmodelc"));
}

TEST_F(PocketTtsDownloadTest, AHostileListingWritesNothing) {
    // A listing entry whose path climbs out of the target is rejected as a hub download error
    // before anything is written; not even the english folder is created.
    server().route(hubtest::FakeRepo::listingKey(kRemote, "v2/english"),
                   {200, R"([{"type":"file","path":"v2/english/../../../../outside/x","size":1}])"});
    EXPECT_TRUE(caught<DownloadUtils::HuggingFaceDownloadError>([&] {
        Downloader::ensureModels(PocketTtsLanguage::english, models(), PocketTtsPrecision::fp16);
    }));
    EXPECT_FALSE(fs::exists(english()));
}

TEST_F(PocketTtsDownloadTest, ACachedPackIsUsedAsItIsAndAnEmptyConstantsFolderCounts) {
    writePlaceholderPack(english());
    // Everything in constants_bin except bos_before_voice.bin is removed, yet the pack still
    // counts as cached and no request is made.
    for (const auto& entry : fs::directory_iterator(english() / "constants_bin")) {
        if (entry.path().filename() != "bos_before_voice.bin") fs::remove_all(entry.path());
    }
    EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, models(), PocketTtsPrecision::int8),
              english());
    EXPECT_EQ(requests(), 0u);
    EXPECT_THAT(log().messages("PocketTtsResourceDownloader"),
                Contains("PocketTTS english (int8) models found in cache"));
}

TEST_F(PocketTtsDownloadTest, AMissingBosBeforeVoiceIsFetchedOnce) {
    writePlaceholderPack(english(), /*withBosBeforeVoice=*/false);
    // 1024 floats of 4 bytes each give the expected 4096-byte file.
    const Bytes bos = floatBytes(std::vector<float>(1024, 0.25f));
    server().route(fileKey("v2/english/constants_bin/bos_before_voice.bin"), {200, text(bos)});
    Downloader::ensureModels(PocketTtsLanguage::english, models(), PocketTtsPrecision::fp16);
    EXPECT_EQ(hubtest::readFile(english() / "constants_bin" / "bos_before_voice.bin"), text(bos));
    EXPECT_THAT(log().messages("PocketTtsResourceDownloader"),
                Contains("Backfilling bos_before_voice.bin for cached english pack..."));
    EXPECT_THAT(log().messages("PocketTtsResourceDownloader"), Contains("Wrote bos_before_voice.bin (4096 bytes)"));
    server().clearRequests();
    // Once the file exists, a second load makes no request.
    Downloader::ensureModels(PocketTtsLanguage::english, models(), PocketTtsPrecision::fp16);
    EXPECT_EQ(requests(), 0u);
}

TEST_F(PocketTtsDownloadTest, AFailedBackfillWarnsKeepsNothingAndIsNotRepeated) {
    struct Case {
        const char* name;
        hubtest::Route answer;
        const char* warning;
    };
    // Three ways the backfill can fail: a 404, a body of the wrong size (the 17-byte page), and a
    // body over the 4096-byte limit (4097 bytes).
    const Case cases[] = {
        {"not found", {404, "missing"},
         "Unexpected response (status 404) while downloading bos_before_voice.bin (english)"},
        {"an error page", {200, "<html>busy</html>"}, "bos_before_voice.bin has 17 bytes, expected 4096"},
        {"too large", {200, std::string(4097, 'x')},
         "bos_before_voice.bin (english) is larger than 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from cleared failure memory, an empty log and a fresh pack without the
        // file.
        Downloader::resetBackfillFailuresForTesting();
        log().clear();
        fs::remove_all(english());
        writePlaceholderPack(english(), /*withBosBeforeVoice=*/false);
        const auto before = hubtest::snapshot(models());
        server().route(fileKey("v2/english/constants_bin/bos_before_voice.bin"), c.answer);
        // A failed backfill does not fail ensureModels: it still returns the pack folder and logs
        // exactly one error.
        EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, models(), PocketTtsPrecision::fp16),
                  english());
        const auto warnings = logged(SystemLogType::error);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], HasSubstr("Failed to backfill bos_before_voice.bin for english: "));
        EXPECT_THAT(warnings[0], HasSubstr(c.warning));
        EXPECT_THAT(warnings[0], HasSubstr("shipped snapshot voices are unaffected."));
        // The tree matches the snapshot taken before the call, so no partial file was kept.
        EXPECT_EQ(hubtest::snapshot(models()), before);
        // Another load of the same pack does not wait on the same request again.
        server().clearRequests();
        Downloader::ensureModels(PocketTtsLanguage::english, models(), PocketTtsPrecision::fp16);
        EXPECT_EQ(requests(), 0u);
    }
}

TEST_F(PocketTtsDownloadTest, TheCallersDirectoryIsTheOnlyBase) {
    // A call with no models folder resolves under the sandbox's cache(), as the second call shows;
    // the first call, given models(), must not create that folder.
    ttstest::HomeSandbox home;
    repo().publish(server());
    Downloader::ensureModels(PocketTtsLanguage::english, models(), PocketTtsPrecision::fp16);
    EXPECT_FALSE(fs::exists(home.cache()));
    EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16),
              home.cache() / "Models" / "pocket-tts" / "v2" / "english");
}

TEST_F(PocketTtsDownloadTest, AVoiceIsFetchedOnceAndLoaded) {
    writePlaceholderPack(english());
    fs::remove(english() / "constants_bin" / "alba.safetensors");
    // The served voice decodes into a cache snapshot of 20 positions.
    const Bytes voice = safetensors(voiceTensors(6, 20));
    server().route(fileKey("v2/english/constants_bin/alba.safetensors"), {200, text(voice)});
    const PocketTtsVoiceData data = Downloader::ensureVoice("alba", PocketTtsLanguage::english, english());
    ASSERT_TRUE(data.cacheSnapshot);
    EXPECT_EQ(data.cacheSnapshot->cacheSeqLen, 20);
    EXPECT_THAT(log().messages("PocketTtsResourceDownloader"),
                Contains("Downloading voice 'alba' for english from HuggingFace (alba.safetensors)..."));
    // The size is logged in whole KB, the byte count divided by 1024 with integer division.
    EXPECT_THAT(log().messages("PocketTtsResourceDownloader"),
                Contains("Downloaded voice 'alba' (" + std::to_string(voice.size() / 1024) + " KB)"));
    server().clearRequests();
    Downloader::ensureVoice("alba", PocketTtsLanguage::english, english());
    EXPECT_EQ(requests(), 0u);
}

TEST_F(PocketTtsDownloadTest, AVoiceNameWithAnyLetterIsPercentEncoded) {
    writePlaceholderPack(english());
    // The '!' is dropped and the ë is sent as its UTF-8 bytes, %C3%AB, while the file on disk
    // keeps the unencoded name.
    server().route("hub.test/" + kRemote + "/resolve/main/v2/english/constants_bin/zo%C3%AB.safetensors",
                   {200, text(safetensors(voiceTensors()))});
    const auto data = Downloader::ensureVoice("zo\u00eb!", PocketTtsLanguage::english, english());
    EXPECT_TRUE(data.cacheSnapshot);
    EXPECT_TRUE(fs::exists(english() / "constants_bin" / "zo\u00eb.safetensors"));
}

TEST_F(PocketTtsDownloadTest, ABadVoiceNameOrBodyLeavesNothing) {
    writePlaceholderPack(english());
    const auto before = hubtest::snapshot(models());
    // A name with no letters is refused before any request is made.
    const auto punctuation = caught<PocketTTSError>(
        [&] { Downloader::ensureVoice("?!.", PocketTtsLanguage::english, english()); });
    ASSERT_TRUE(punctuation);
    EXPECT_EQ(punctuation->detail(), "Invalid voice name: ?!.");
    EXPECT_EQ(requests(), 0u);

    // A 200 response that does not read as a voice is a processingFailed error, not a download
    // error.
    server().route(fileKey("v2/english/constants_bin/eve.safetensors"), {200, "<html>not here</html>"});
    const auto page = caught<PocketTTSError>(
        [&] { Downloader::ensureVoice("eve", PocketTtsLanguage::english, english()); });
    ASSERT_TRUE(page);
    EXPECT_EQ(page->kind(), PocketTTSError::Kind::processingFailed);
    EXPECT_THAT(page->detail(), HasSubstr("eve.safetensors is not a voice"));

    // A 404 surfaces as the asset downloader's error, naming the voice prompt and the language.
    server().route(fileKey("v2/english/constants_bin/eve.safetensors"), {404, "gone"});
    const auto missing = caught<AssetDownloader::Error>(
        [&] { Downloader::ensureVoice("eve", PocketTtsLanguage::english, english()); });
    ASSERT_TRUE(missing);
    EXPECT_STREQ(missing->what(),
                 "Unexpected response (status 404) while downloading eve voice prompt (english)");
    // Across all three refusals the tree is unchanged, so no partial voice file is left.
    EXPECT_EQ(hubtest::snapshot(models()), before);
}

TEST_F(PocketTtsDownloadTest, TheMimiEncoderIsSharedByEveryLanguage) {
    // The encoder lives at the repository root rather than under a language folder, so a single
    // copy serves every language.
    hubtest::FakeRepo(kRemote).file("mimi_encoderv2.mlmodelc/coremldata.bin", "encoder").publish(server());
    const fs::path encoder = Downloader::ensureMimiEncoder(models());
    EXPECT_EQ(encoder, repository() / "mimi_encoderv2.mlmodelc");
    EXPECT_EQ(hubtest::readFile(encoder / "coremldata.bin"), "encoder");
    server().clearRequests();
    EXPECT_EQ(Downloader::ensureMimiEncoder(models()), encoder);
    EXPECT_EQ(requests(), 0u);
    EXPECT_THAT(log().messages("PocketTtsResourceDownloader"), Contains("Mimi encoder found in cache"));
}

TEST_F(PocketTtsDownloadTest, AnEncoderFolderTheHubLacksIsADownloadFailure) {
    // With the listing forced empty, the hub offers no files for the encoder folder, which
    // ensureMimiEncoder reports as a failed download.
    hubtest::FakeRepo(kRemote).file("mimi_encoderv2.mlmodelc/.DS_Store", "").publish(server());
    server().route(hubtest::FakeRepo::listingKey(kRemote, "mimi_encoderv2.mlmodelc"), {200, "[]"});
    const auto error = caught<PocketTTSError>([&] { Downloader::ensureMimiEncoder(models()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->detail(), "Failed to download Mimi encoder model");
}

TEST(PocketTtsPackListing, SkipsFinderFilesPackagesAndOldConstants) {
    // Skipping matches whole path components: .DS_Store, verify.wav, any .mlpackage and the old
    // constants folder, each with everything inside. Names that only contain them, such as
    // my_constants or verify.wav.txt, are kept.
    const std::pair<const char*, bool> cases[] = {
        {"v2/english/.DS_Store", true},
        {"v2/english/verify.wav", true},
        {"v2/english/cond_step.mlpackage", true},
        {"v2/english/cond_step.mlpackage/Data/weights.bin", true},
        {"v2/english/constants", true},
        {"v2/english/constants/bos_emb.bin", true},
        {"v2/english/constants_bin/bos_emb.bin", false},
        {"v2/english/cond_step.mlmodelc/coremldata.bin", false},
        {"v2/english/my_constants/x", false},
        {"v2/english/verify.wav.txt", false},
    };
    for (const auto& [path, skipped] : cases) {
        EXPECT_EQ(PocketTtsResourceDownloader::shouldSkipPackFile(path), skipped) << path;
    }
}

}  // namespace
}  // namespace sonaveil::pockettest::download_test
