// The Kokoro downloads against a loopback hub: voice packs by sanitised name and bounded size,
// the Mandarin data files one by one (required, jieba and g2pW), and the presence sets that
// decide whether a repository is fetched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/foundation/AssetDownloader.hpp"
#include "sonaveil/tts/kokoro/DedaduRavResources.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"
#include "tts/kokoro/DedaduRavTestSupport.hpp"

namespace sonaveil::kokorotest::downloads_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
namespace dl = DedaduRavResourceDownloader;

// The repository id that routes are keyed under. fileKey joins it with a path inside the
// repository, so routes and request counts use the same key.
const std::string kRemote = "Veltrion/kokoro-82m-coreml";
// The log category whose messages the tests read back.
const std::string kLog = "DedaduRavResourceDownloader";

std::string fileKey(const std::string& path) { return hubtest::FakeRepo::fileKey(kRemote, path); }

class DedaduRavDownloads : public hubtest::HubFixture {
  protected:
    // English uses ANE and Mandarin uses ANE-zh under the fixture's models folder, the same names
    // as the remote folders.
    fs::path repoFolder(DedaduRavVariant variant) const {
        return models() / (variant == DedaduRavVariant::english ? "kokoro-82m-coreml/ANE"
                                                                : "kokoro-82m-coreml/ANE-zh");
    }
    std::vector<std::string> messages() { return log().messages(kLog); }
};

// The English pack sits at the repository root and the Mandarin pack under voices/, both locally
// and remotely. "../af_heart" is sanitised to af_heart before any path is built, so the file stays
// inside the repository folder. The size is logged in kilobytes: 522240 / 1024 = 510.
TEST_F(DedaduRavDownloads, FetchesAVoicePackUnderItsSanitisedName) {
    server().route(fileKey("ANE/af_heart.bin"), {200, voicePackBytes()});
    server().route(fileKey("ANE-zh/voices/zf_001.bin"), {200, voicePackBytes()});
    const struct {
        const char* name;
        DedaduRavVariant variant;
        const char* local;
        const char* remote;
        const char* line;
    } cases[] = {
        {"../af_heart", DedaduRavVariant::english, "af_heart.bin", "ANE/af_heart.bin",
         "Downloading voice pack 'af_heart' (english) from HuggingFace..."},
        {"zf_001", DedaduRavVariant::mandarin, "voices/zf_001.bin", "ANE-zh/voices/zf_001.bin",
         "Downloading voice pack 'zf_001' (mandarin) from HuggingFace..."},
    };
    for (const auto& c : cases) {
        const fs::path repo = repoFolder(c.variant);
        const fs::path file = dl::ensureVoicePack(c.name, repo, c.variant);
        EXPECT_EQ(file, repo / c.local);
        EXPECT_EQ(hubtest::readFile(file), voicePackBytes());
        EXPECT_THAT(messages(), Contains(c.line));
        EXPECT_THAT(messages(), Contains(HasSubstr("(510 KB)")));
        // Present now: not fetched again.
        dl::ensureVoicePack(c.name, repo, c.variant);
        EXPECT_EQ(server().requestCount(fileKey(c.remote)), 1u) << c.name;
    }
}

// Each case must throw its exact text and leave no af_heart.bin behind. Bad names fail before any
// request is made, so their route is empty. The size bound comes before the element rules. One
// extra byte reports "larger than 522240", not the multiple-of-4 rule. Four missing bytes pass the
// multiple rule and fail at 130559 elements, while one missing byte fails the multiple rule.
TEST_F(DedaduRavDownloads, RefusesBadNamesStatusesAndSizesWithoutWriting) {
    const fs::path repo = repoFolder(DedaduRavVariant::english);
    const std::string pack = voicePackBytes();
    const struct {
        const char* name;
        hubtest::Route route;
        const char* error;
    } cases[] = {
        {"--", {}, "DedaduRav download failed: Invalid voice name: --"},
        {"", {}, "DedaduRav download failed: Invalid voice name: "},
        {"af_heart",
         {404, "gone"},
         "Unexpected response (status 404) while downloading af_heart voice pack"},
        {"af_heart",
         {200, pack + "x"},
         "DedaduRav voice pack is invalid: file size is larger than 522240"},
        {"af_heart",
         {200, pack.substr(4)},
         "DedaduRav voice pack is invalid: expected 130560 fp32 elements, got 130559"},
        {"af_heart",
         {200, pack.substr(1)},
         "DedaduRav voice pack is invalid: file size 522239 is not a multiple of sizeof(Float)=4"},
        // Counted, when the answer gives no length.
        {"af_heart",
         {200, pack + "xyzw", "", false},
         "DedaduRav voice pack is invalid: file size is larger than 522240"},
    };
    for (const auto& c : cases) {
        // Routing the same key again replaces the previous case's answer.
        server().route(fileKey("ANE/af_heart.bin"), c.route);
        try {
            dl::ensureVoicePack(c.name, repo, DedaduRavVariant::english);
            ADD_FAILURE() << c.error << ": no error";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // A refused download must not leave a partial or wrong file at the final path, or the next
        // call would treat it as present.
        EXPECT_FALSE(fs::exists(repo / "af_heart.bin")) << c.error;
    }
}

// Phrases are fetched before singles, from assets/ on the hub into g2p/ locally. A 500 on the
// second file throws AssetDownloader::Error, but the first file stays cached. Sizes round down to
// whole kilobytes: 2047 bytes log as 1 KB and 1023 bytes as 0 KB. The retry fetches only the
// missing file, so the phrases route is still asked once.
TEST_F(DedaduRavDownloads, MandarinDictionaryFilesAreFetchedInOrderAndLoggedInKilobytes) {
    const fs::path repo = repoFolder(DedaduRavVariant::mandarin);
    server().route(fileKey("ANE-zh/assets/pinyin_phrases.bin"), {200, std::string(2047, 'p')});
    server().route(fileKey("ANE-zh/assets/pinyin_single.bin"), {500, "busy"});
    EXPECT_THROW(dl::ensureMandarinG2PAssets(repo), AssetDownloader::Error);
    // The file before the failure stays.
    EXPECT_EQ(fs::file_size(repo / "g2p" / "pinyin_phrases.bin"), 2047u);
    EXPECT_THAT(messages(), Contains("Cached pinyin_phrases.bin (1 KB)"));
    EXPECT_THAT(messages(), Contains("Downloading Mandarin G2P asset 'pinyin_single.bin' from "
                                     "Veltrion/kokoro-82m-coreml/ANE-zh/assets/..."));

    server().route(fileKey("ANE-zh/assets/pinyin_single.bin"), {200, std::string(1023, 's')});
    EXPECT_EQ(dl::ensureMandarinG2PAssets(repo), repo / "g2p");
    EXPECT_THAT(messages(), Contains("Cached pinyin_single.bin (0 KB)"));
    EXPECT_EQ(server().requestCount(fileKey("ANE-zh/assets/pinyin_phrases.bin")), 1u);
}

// The HMM files go in the order start, trans, emit, and a file already on disk is not requested,
// so start is never asked for. The first failure returns nullopt with a log line instead of
// throwing, and later files are not tried. That is why emit gets no request until trans succeeds.
TEST_F(DedaduRavDownloads, JiebaStopsAtItsFirstFailure) {
    const fs::path repo = repoFolder(DedaduRavVariant::mandarin);
    hubtest::writeFile(repo / "g2p" / "jieba_hmm_start.bin", "start");
    server().route(fileKey("ANE-zh/assets/jieba_hmm_trans.bin"), {404, "no"});
    server().route(fileKey("ANE-zh/assets/jieba_hmm_emit.bin"), {200, "emit"});
    EXPECT_EQ(dl::ensureJiebaHmmAssets(repo), std::nullopt);
    EXPECT_THAT(messages(),
                Contains("Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response "
                         "(status 404) while downloading jieba HMM asset jieba_hmm_trans.bin); "
                         "HMM segmentation disabled."));
    EXPECT_EQ(server().requestCount(fileKey("ANE-zh/assets/jieba_hmm_start.bin")), 0u);
    EXPECT_EQ(server().requestCount(fileKey("ANE-zh/assets/jieba_hmm_emit.bin")), 0u);

    server().route(fileKey("ANE-zh/assets/jieba_hmm_trans.bin"), {200, "trans"});
    EXPECT_EQ(dl::ensureJiebaHmmAssets(repo), repo / "g2p");
    EXPECT_EQ(hubtest::readFile(repo / "g2p" / "jieba_hmm_emit.bin"), "emit");
}

// A body one byte over maxSingleFileBytes (67108864 bytes, 64 MiB) is refused. The jieba step
// returns nullopt, and no file reaches disk.
TEST_F(DedaduRavDownloads, SingleFilesAreBoundedBeforeAnythingIsWritten) {
    const fs::path repo = repoFolder(DedaduRavVariant::mandarin);
    server().route(fileKey("ANE-zh/assets/jieba_hmm_start.bin"),
                   {200, std::string(dl::maxSingleFileBytes + 1, 'j')});
    EXPECT_EQ(dl::ensureJiebaHmmAssets(repo), std::nullopt);
    EXPECT_THAT(messages(), Contains(HasSubstr("jieba HMM asset jieba_hmm_start.bin is larger "
                                               "than 67108864 bytes")));
    EXPECT_FALSE(fs::exists(repo / "g2p" / "jieba_hmm_start.bin"));
}

// g2pW needs vocab.txt and POLYPHONIC_CHARS.txt from the hub, plus the g2pw.mlmodelc bundle on
// disk. The bundle is not fetched, so the result stays nullopt until the folder is created. Each
// shortfall is logged and falls back to dictionary-only G2P. vocab.txt is cached on the first
// call, so it is requested only once across all three.
TEST_F(DedaduRavDownloads, G2pwNeedsBothTextFilesAndTheBundle) {
    const fs::path repo = repoFolder(DedaduRavVariant::mandarin);
    server().route(fileKey("ANE-zh/g2pw/vocab.txt"), {200, "[PAD]\n"});
    server().route(fileKey("ANE-zh/g2pw/POLYPHONIC_CHARS.txt"), {403, "no"});
    EXPECT_EQ(dl::ensureG2pwAssets(repo), std::nullopt);
    EXPECT_THAT(messages(),
                Contains("g2pW asset 'POLYPHONIC_CHARS.txt' unavailable (Unexpected "
                         "response (status 403) while downloading Mandarin g2pW asset "
                         "POLYPHONIC_CHARS.txt) \u2014 Mandarin G2P will run dict-only"));

    server().route(fileKey("ANE-zh/g2pw/POLYPHONIC_CHARS.txt"), {200, "chars\n"});
    EXPECT_EQ(dl::ensureG2pwAssets(repo), std::nullopt);
    EXPECT_THAT(messages(), Contains("g2pW CoreML bundle missing at " +
                                     (repo / "g2pw" / "g2pw.mlmodelc").string() +
                                     " \u2014 Mandarin G2P will run dict-only"));
    fs::create_directories(repo / "g2pw" / "g2pw.mlmodelc");
    EXPECT_EQ(dl::ensureG2pwAssets(repo), repo / "g2pw");
    EXPECT_EQ(server().requestCount(fileKey("ANE-zh/g2pw/vocab.txt")), 1u);
}

// ensureModels asks for the remote folder listing only when an entry of the variant's presence set
// is missing. Removing af_heart.bin for English, or the g2pw bundle for Mandarin, is enough. No
// listing is routed, so the fetch may throw; the test checks only whether the listing was
// requested, and a complete folder logs that it was found in cache.
TEST_F(DedaduRavDownloads, ARepositoryMissingAPresenceEntryIsFetched) {
    const struct {
        DedaduRavVariant variant;
        const char* removed;  // null: complete
        const char* listing;
    } cases[] = {
        {DedaduRavVariant::english, nullptr, "ANE"},
        {DedaduRavVariant::english, "af_heart.bin", "ANE"},
        {DedaduRavVariant::mandarin, nullptr, "ANE-zh"},
        {DedaduRavVariant::mandarin, "g2pw/g2pw.mlmodelc", "ANE-zh"},
    };
    for (const auto& c : cases) {
        // Clearing models here, and the request log below, keeps each case separate, so files and
        // counts from an earlier case cannot decide this one.
        fs::remove_all(models());
        const fs::path repo = repoFolder(c.variant);
        writeRepoFolder(repo, c.variant, "{}");
        if (c.removed) fs::remove_all(repo / c.removed);
        server().clearRequests();
        // The hub knows no such repository: only whether it was asked matters here.
        try {
            EXPECT_EQ(dl::ensureModels(c.variant, models()), repo);
        } catch (const std::exception&) {
        }
        const bool asked =
            server().requestCount(hubtest::FakeRepo::listingKey(kRemote, c.listing)) > 0;
        EXPECT_EQ(asked, c.removed != nullptr) << (c.removed ? c.removed : "complete");
        if (!c.removed) {
            EXPECT_THAT(messages(), Contains("DedaduRav " + std::string(toRawValue(c.variant)) +
                                             " models found in cache at " + repo.string()));
        }
    }
}

}  // namespace
}  // namespace sonaveil::kokorotest::downloads_test
