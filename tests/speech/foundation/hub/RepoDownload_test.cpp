// Whole-repository and folder downloads against the loopback hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FileModes.hpp"
#include "HubTestSupport.hpp"

namespace sonaveil {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Error = DownloadUtils::HuggingFaceDownloadError;
using Progress = DownloadUtils::DownloadProgress;
using Phase = DownloadUtils::DownloadPhase;
using hubtest::FakeRepo;
using hubtest::Route;

const std::string kVadRemote = "Veltrion/silero-vad-coreml";
const std::string kVadModel = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

class RepoDownloadTest : public hubtest::HubFixture {
  protected:
    fs::path vadFolder() const { return models() / "silero-vad"; }

    // Files in the folder that are not listed ones: leftovers of interrupted downloads.
    std::vector<std::string> strayFiles(const fs::path& folder) const {
        std::vector<std::string> stray;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (e.path().filename().string().starts_with(".sonaveil-download-")) {
                stray.push_back(e.path().string());
            }
        }
        return stray;
    }

    std::vector<std::string> countLines(std::string_view prefix) {
        std::vector<std::string> lines;
        for (const auto& m : log().messages("DownloadUtils")) {
            if (m.starts_with(prefix)) lines.push_back(m);
        }
        return lines;
    }
};

TEST_F(RepoDownloadTest, ProgressCoversHalfTheRangeByBytes) {
    FakeRepo repo(kVadRemote);
    repo.file(kVadModel + "/coremldata.bin", std::string(100, 'a'))
        .file(kVadModel + "/weights/weight.bin", std::string(300000, 'b'));
    repo.publish(server());
    // The listing gives the second file's true size.
    server().route(
        repo.listingKey(kVadModel + "/weights"),
        {200, nlohmann::json::array(
                  {{{"type", "file"}, {"path", kVadModel + "/weights/weight.bin"}, {"size", 300}}})
                  .dump()});
    server().route(repo.fileKey(kVadModel + "/weights/weight.bin"), {200, std::string(300, 'b')});

    std::vector<Progress> reports;
    DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, {},
                                [&](const Progress& p) { reports.push_back(p); });
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().fractionCompleted, 0.0);
    EXPECT_EQ(reports.front().phase, Phase::listing());
    std::vector<double> perFile;
    for (const Progress& p : reports) {
        EXPECT_LE(p.fractionCompleted, 0.5);
        if (p.phase.kind == Phase::Kind::downloading && p.phase.completedFiles > 0 &&
            (perFile.size() < static_cast<std::size_t>(p.phase.completedFiles))) {
            perFile.push_back(p.fractionCompleted);
        }
    }
    EXPECT_THAT(perFile, ElementsAre(0.125, 0.5));
    EXPECT_EQ(hubtest::readFile(vadFolder() / kVadModel / "weights" / "weight.bin"),
              std::string(300, 'b'));
    EXPECT_THAT(log().messages("DownloadUtils"),
                Contains("Downloaded all required models for silero-vad"));
}

TEST_F(RepoDownloadTest, SubPathFilesLandInTheRepositoryFolder) {
    const std::string remote = "Veltrion/parakeet-realtime-eou-120m-coreml";
    FakeRepo repo(remote);
    for (const char* model : {"streaming_encoder", "decoder", "joint_decision"}) {
        repo.file("160ms/" + std::string(model) + ".mlmodelc/coremldata.bin", model);
    }
    repo.file("160ms/vocab.json", "{}").file("320ms/vocab.json", "{}");
    repo.publish(server());
    DownloadUtils::downloadRepo(Repo::parakeetEou160, models());
    const fs::path folder = models() / "parakeet-eou-streaming" / "160ms";
    EXPECT_EQ(hubtest::readFile(folder / "streaming_encoder.mlmodelc" / "coremldata.bin"),
              "streaming_encoder");
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_THAT(server().requestKeys(),
                Contains(repo.fileKey("160ms/streaming_encoder.mlmodelc/coremldata.bin")));
    EXPECT_THAT(server().requestKeys(), ::testing::Not(Contains(repo.listingKey(""))));
}

TEST_F(RepoDownloadTest, SkipsFilesOnDiskOnlyWhenTheirSizeMatches) {
    FakeRepo repo(kVadRemote);
    for (int i = 0; i < 24; ++i) {
        repo.file(kVadModel + "/part" + std::to_string(100 + i) + ".bin",
                  "content" + std::to_string(i));
    }
    repo.file(kVadModel + "/empty.bin", "");
    repo.publish(server());
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_THAT(
        countLines("Downloaded "),
        ElementsAre("Downloaded 10/25 files", "Downloaded 20/25 files", "Downloaded 25/25 files",
                    "Downloaded all required models for silero-vad"));
    EXPECT_THAT(server().requestKeys(),
                ::testing::Not(Contains(repo.fileKey(kVadModel + "/empty.bin"))));
    EXPECT_TRUE(fs::is_regular_file(vadFolder() / kVadModel / "empty.bin"));

    // Again: only the file whose size no longer matches the listing is fetched.
    hubtest::writeFile(vadFolder() / kVadModel / "part105.bin", "changed and longer");
    server().clearRequests();
    DownloadUtils::downloadRepo(Repo::vad, models());
    std::vector<std::string> fetched;
    for (const auto& key : server().requestKeys()) {
        if (key.find("/resolve/") != std::string::npos) fetched.push_back(key);
    }
    EXPECT_THAT(fetched, ElementsAre(repo.fileKey(kVadModel + "/part105.bin")));
    EXPECT_EQ(hubtest::readFile(vadFolder() / kVadModel / "part105.bin"), "content5");
}

TEST_F(RepoDownloadTest, AFailedFileKeepsWhatWasThereAndLeavesNoTemporaryFile) {
    const std::string path = kVadModel + "/coremldata.bin";
    FakeRepo repo(kVadRemote);
    repo.file(path, "0123456789");
    struct Case {
        const char* label;
        Route answer;
        std::function<void(const std::exception_ptr&)> check;
    };
    const auto kindIs = [](Error::Kind kind, std::string text) {
        return [kind, text](const std::exception_ptr& failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), kind);
                EXPECT_STREQ(e.what(), text.c_str());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "unexpected " << e.what();
            }
        };
    };
    const Case cases[] = {
        {"404",
         {404, "<html>missing</html>"},
         [&](const std::exception_ptr& failure) {
             try {
                 std::rethrow_exception(failure);
             } catch (const Error& e) {
                 ASSERT_EQ(e.kind(), Error::Kind::downloadFailed);
                 EXPECT_EQ(e.path(), path);
                 try {
                     std::rethrow_exception(e.underlying());
                 } catch (const DownloadUtils::HTTPStatusError& http) {
                     EXPECT_EQ(http.domain(), "HTTP");
                     EXPECT_EQ(http.code(), 404);
                 }
             }
         }},
        {"429",
         {429},
         kindIs(Error::Kind::rateLimited,
                "Hugging Face rate limit encountered: Rate limited while downloading " + path)},
        {"truncated",
         {200, "0123456789", "", true, 4},
         [](const std::exception_ptr& failure) {
             EXPECT_THROW(std::rethrow_exception(failure), platform::net::TransferError);
         }},
        {"short body of unknown length",
         {200, "01234", "", false},
         [&](const std::exception_ptr& failure) {
             try {
                 std::rethrow_exception(failure);
             } catch (const Error& e) {
                 EXPECT_EQ(e.kind(), Error::Kind::downloadFailed);
                 EXPECT_THAT(e.what(), HasSubstr("received 5 bytes, the listing gives 10"));
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        repo.publish(server());
        server().route(repo.fileKey(path), c.answer);
        hubtest::writeFile(vadFolder() / path, "old");  // wrong size: fetched again
        std::exception_ptr failure;
        try {
            DownloadUtils::downloadRepo(Repo::vad, models());
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        c.check(failure);
        EXPECT_EQ(hubtest::readFile(vadFolder() / path), "old");
        EXPECT_THAT(strayFiles(vadFolder()), ElementsAre());
    }
}

TEST_F(RepoDownloadTest, BlockingFilesAndLinksInsideTheFolderAreReplacedNotFollowed) {
    FakeRepo repo(kVadRemote);
    repo.file(kVadModel + "/coremldata.bin", "marker").file(kVadModel + "/weights/weight.bin", "w");
    repo.publish(server());
    hubtest::writeFile(vadFolder() / kVadModel, "a plain file where a folder belongs");
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_THAT(log().messages("DownloadUtils"),
                Contains("Removing file blocking directory creation: " +
                         (vadFolder() / kVadModel).string()));
    EXPECT_EQ(hubtest::readFile(vadFolder() / kVadModel / "coremldata.bin"), "marker");

    // A link to a folder outside must not carry the download there.
    fs::remove_all(vadFolder() / kVadModel / "weights");
    fs::create_directory_symlink(outside(), vadFolder() / kVadModel / "weights");
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_FALSE(fs::is_symlink(vadFolder() / kVadModel / "weights"));
    EXPECT_EQ(hubtest::readFile(vadFolder() / kVadModel / "weights" / "weight.bin"), "w");
}

TEST_F(RepoDownloadTest, FoldersAndFilesItCreatesArePrivate) {
    using parlowen::testsupport::modeBits;
    parlowen::testsupport::ScopedUmask mask(022);
    FakeRepo repo(kVadRemote);
    repo.file(kVadModel + "/coremldata.bin", "marker").file(kVadModel + "/weights/weight.bin", "w");
    repo.publish(server());
    // The models folder is there already and keeps its mode; everything below it is new.
    fs::create_directories(models());
    fs::permissions(models(), static_cast<fs::perms>(0755));
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_EQ(modeBits(models()), 0755u);
    for (const fs::path& folder :
         {vadFolder(), vadFolder() / kVadModel, vadFolder() / kVadModel / "weights"}) {
        EXPECT_EQ(modeBits(folder), 0700u) << folder;
    }
    for (const fs::path& file : {vadFolder() / kVadModel / "coremldata.bin",
                                 vadFolder() / kVadModel / "weights/weight.bin"}) {
        EXPECT_EQ(modeBits(file), 0600u) << file;
    }
}

TEST_F(RepoDownloadTest, ARequiredNameTheHubLacksFailsAfterTheOtherFiles) {
    FakeRepo repo(kVadRemote);
    repo.file("config.json", "{}");
    repo.publish(server());
    try {
        DownloadUtils::downloadRepo(Repo::vad, models());
        FAIL() << "expected modelNotFound";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::modelNotFound);
        EXPECT_EQ(std::string(e.what()), "Model file not found: " + kVadModel);
    }
    EXPECT_TRUE(fs::exists(vadFolder() / "config.json"));
}

TEST_F(RepoDownloadTest, FolderDownloadReportsByFileCount) {
    FakeRepo repo("Veltrion/speaker-diarization-coreml");
    for (int i = 0; i < 7; ++i) repo.file("offline/m" + std::to_string(i) + ".bin", "x");
    repo.file("offline/skip/me.bin", "y").file("other/z.bin", "z");
    repo.publish(server());
    std::vector<Progress> reports;
    DownloadUtils::downloadSubdirectory(
        Repo::diarizer, "offline", models(), [&](const Progress& p) { reports.push_back(p); },
        [](const std::string& path) { return path == "offline/skip"; });
    EXPECT_TRUE(fs::exists(models() / "offline" / "m6.bin"));
    EXPECT_FALSE(fs::exists(models() / "offline" / "skip"));
    EXPECT_THAT(countLines("Downloaded "),
                ElementsAre("Downloaded 5/7 offline files", "Downloaded 7/7 offline files",
                            "Downloaded offline from speaker-diarization"));
    ASSERT_EQ(reports.size(), 9u);
    EXPECT_EQ(reports[1].phase, Phase::downloading(0, 7));
    EXPECT_DOUBLE_EQ(reports[3].fractionCompleted, 2.0 / 7);
    EXPECT_EQ(reports.back().fractionCompleted, 1.0);

    // A listing for "offline" naming a file elsewhere is refused before anything is written.
    server().route(repo.listingKey("offline"),
                   {200, nlohmann::json::array(
                             {{{"type", "file"}, {"path", "offline/m0.bin"}, {"size", 1}},
                              {{"type", "file"}, {"path", "elsewhere/victim.bin"}, {"size", 1}}})
                             .dump()});
    server().route(repo.fileKey("elsewhere/victim.bin"), {200, "v"});
    fs::remove_all(models());
    server().clearRequests();
    try {
        DownloadUtils::downloadSubdirectory(Repo::diarizer, "offline", models());
        ADD_FAILURE() << "the listing was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::invalidListing);
        EXPECT_STREQ(e.what(),
                     "Refused Hugging Face listing (file outside the folder listed): "
                     "elsewhere/victim.bin");
    }
    EXPECT_FALSE(fs::exists(models() / "elsewhere"));
    EXPECT_THAT(server().requestKeys(), ElementsAre(repo.listingKey("offline")));

    server().route(repo.listingKey("empty"), {200, "[]"});
    reports.clear();
    log().clear();
    DownloadUtils::downloadSubdirectory(Repo::diarizer, "empty", models(),
                                        [&](const Progress& p) { reports.push_back(p); });
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].fractionCompleted, 1.0);
    EXPECT_EQ(reports[1].phase, Phase::downloading(0, 0));
    EXPECT_THAT(log().messages("DownloadUtils"),
                ElementsAre("Found 0 files in empty", "Downloaded empty from speaker-diarization"));
}

}  // namespace
}  // namespace sonaveil
