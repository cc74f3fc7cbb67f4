/*
 * Tests AssetDownloader against the hub fixture's fake server. ensure either keeps a cached file
 * or downloads and replaces it, in both transfer modes. fetchData returns the body in memory. The
 * tests check that status codes outside 200–299 are refused, that the byte limit is enforced with
 * or without a declared length, and that folder and file modes are private. They also check that
 * query strings stay out of the log and that redirects to the local machine are refused. Failed
 * downloads must keep the old file and leave no temporary file.
 */
#include "sonaveil/foundation/AssetDownloader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FileModes.hpp"
#include "HubTestSupport.hpp"

namespace sonaveil {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using Mode = AssetDownloader::TransferMode;

class AssetDownloaderTest : public hubtest::HubFixture {
  protected:
    // The fourth field asks ensure to keep an existing file instead of downloading.
    AssetDownloader::Descriptor descriptor(Mode mode, bool skip) const {
        return {"voice pack", "https://cdn.test/voice.bin", models() / "tts" / "voice.bin", skip,
                std::move(mode)};
    }
    void SetUp() override {
        HubFixture::SetUp();
        // The logger is created only after HubFixture::SetUp so that its messages reach the
        // fixture's recording log.
        logger_.emplace("TTS");  // after the recording log is in place
    }
    std::optional<AppLogger> logger_;
};

TEST_F(AssetDownloaderTest, CachedFileIsUsedOrReplacedAsAsked) {
    server().route("cdn.test/voice.bin", {200, "fresh"});
    for (Mode mode : {Mode::data(), Mode::file()}) {
        hubtest::writeFile(models() / "tts" / "voice.bin", "cached");
        server().clearRequests();
        auto session = server().client();
        // With skip set and a cached file present, no request is made and the cached path is
        // returned unchanged.
        EXPECT_EQ(AssetDownloader::ensure(descriptor(mode, true), *session, *logger_),
                  models() / "tts" / "voice.bin");
        EXPECT_THAT(server().requests(), ElementsAre());
        EXPECT_EQ(hubtest::readFile(models() / "tts" / "voice.bin"), "cached");

        AssetDownloader::ensure(descriptor(mode, false), *session, *logger_);
        EXPECT_EQ(hubtest::readFile(models() / "tts" / "voice.bin"), "fresh");
        // A single entry means the download replaced the file without leaving a temporary file
        // beside it.
        EXPECT_EQ(hubtest::snapshot(models() / "tts").size(), 1u) << "temporary file left";
        EXPECT_THAT(log().messages("TTS"),
                    Contains("Cached voice pack at " + (models() / "tts" / "voice.bin").string()));
    }
}

TEST_F(AssetDownloaderTest, CacheFoldersAndFilesArePrivate) {
    using parlowen::testsupport::modeBits;
    // Under a umask of 022, ordinary creation would give 0755 folders and 0644 files. The test
    // expects 0700 and 0600, so the modes are set explicitly.
    parlowen::testsupport::ScopedUmask mask(022);
    server().route("cdn.test/voice.bin", {200, "fresh"});
    auto session = server().client();
    for (Mode mode : {Mode::data(), Mode::file()}) {
        fs::remove_all(models());
        AssetDownloader::ensure(descriptor(mode, false), *session, *logger_);
        EXPECT_EQ(modeBits(models()), 0700u);
        EXPECT_EQ(modeBits(models() / "tts"), 0700u);
        EXPECT_EQ(modeBits(models() / "tts" / "voice.bin"), 0600u);
    }
}

TEST_F(AssetDownloaderTest, StatusOutsideTwoHundredsFailsAndKeepsTheOldFile) {
    auto session = server().client();
    for (Mode mode : {Mode::data(), Mode::file()}) {
        for (int status : {299, 300, 404}) {
            SCOPED_TRACE(status);
            hubtest::writeFile(models() / "tts" / "voice.bin", "cached");
            server().route("cdn.test/voice.bin", {status, "body " + std::to_string(status)});
            // 299 is still inside the 200s and is accepted, while 300 is the first status that
            // fails.
            if (status == 299) {
                AssetDownloader::ensure(descriptor(mode, false), *session, *logger_);
                EXPECT_EQ(hubtest::readFile(models() / "tts" / "voice.bin"), "body 299");
                continue;
            }
            try {
                AssetDownloader::ensure(descriptor(mode, false), *session, *logger_);
                ADD_FAILURE() << "accepted";
            } catch (const AssetDownloader::Error& e) {
                EXPECT_EQ(e.statusCode(), status);
                EXPECT_EQ(std::string(e.what()), "Unexpected response (status " +
                                                     std::to_string(status) +
                                                     ") while downloading voice pack");
            }
            EXPECT_EQ(hubtest::readFile(models() / "tts" / "voice.bin"), "cached");
            EXPECT_EQ(hubtest::snapshot(models() / "tts").size(), 1u);
        }
    }
}

TEST_F(AssetDownloaderTest, BodiesOverTheByteLimitAreRefusedBeforeAnythingIsWritten) {
    auto session = server().client();
    for (Mode mode : {Mode::data(), Mode::file()}) {
        for (bool announced : {true, false}) {
            SCOPED_TRACE(announced ? "by Content-Length" : "by counting");
            hubtest::writeFile(models() / "tts" / "voice.bin", "cached");
            // The fourth route field decides whether the body's length is announced in
            // Content-Length; without it the size is only found by counting.
            server().route("cdn.test/voice.bin", {200, "123456", "", announced});
            auto limited = descriptor(mode, false);
            limited.byteLimit = 5;
            try {
                AssetDownloader::ensure(limited, *session, *logger_);
                ADD_FAILURE() << "accepted";
            } catch (const AssetDownloader::Error& e) {
                EXPECT_EQ(e.kind(), AssetDownloader::Error::Kind::tooLarge);
                EXPECT_EQ(std::string(e.what()), "voice pack is larger than 5 bytes");
            }
            EXPECT_EQ(hubtest::readFile(models() / "tts" / "voice.bin"), "cached");
            EXPECT_EQ(hubtest::snapshot(models() / "tts").size(), 1u) << "temporary file left";

            // The limit is inclusive: a 6-byte body passes a limit of 6.
            limited.byteLimit = 6;  // a body of exactly the limit is fine
            AssetDownloader::ensure(limited, *session, *logger_);
            EXPECT_EQ(hubtest::readFile(models() / "tts" / "voice.bin"), "123456");

            const auto fetch = [&](std::uint64_t limit) {
                return AssetDownloader::fetchData("https://cdn.test/voice.bin", "voice pack",
                                                  *session, *logger_, {}, limit);
            };
            EXPECT_EQ(fetch(6).size(), 6u);
            EXPECT_THROW(fetch(5), AssetDownloader::Error);
        }
    }
}

TEST_F(AssetDownloaderTest, FetchDataKeepsQueryStringsOutOfTheLog) {
    server().route("cdn.test/lexicon.json", {200, "{}"});
    auto session = server().client();
    const auto body = AssetDownloader::fetchData("https://cdn.test/lexicon.json?sig=secret",
                                                 "lexicon", *session, *logger_);
    EXPECT_EQ(std::string(body.begin(), body.end()), "{}");
    // Only the scheme, host and path are logged; the query string is left out.
    EXPECT_THAT(log().messages("TTS"),
                ElementsAre("Fetching lexicon from https://cdn.test/lexicon.json"));
    server().route("cdn.test/lexicon.json", {500});
    EXPECT_THROW(
        AssetDownloader::fetchData("https://cdn.test/lexicon.json", "lexicon", *session, *logger_),
        AssetDownloader::Error);
}

TEST_F(AssetDownloaderTest, RedirectsToTheLocalMachineAreRefused) {
    // Each is served: by name (localhost, a name of one label) or as mirror.test resolves to
    // 127.0.0.1, which only the connection shows.
    const std::string mirror = "https://mirror.test:" + std::to_string(server().port());
    const std::string targets[] = {
        "https://localhost/voice.bin", "https://intranet/voice.bin", "https://intranet./voice.bin",
        "https://localhost.localdomain/voice.bin", mirror + "/voice.bin"};
    for (const char* host : {"localhost", "intranet", "localhost.localdomain", "mirror.test"}) {
        server().route(std::string(host) + "/voice.bin", {200, "local"});
    }
    auto session = server().client({"mirror.test"});
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        server().route("cdn.test/voice.bin", {302, "", target});
        server().clearRequests();
        for (Mode mode : {Mode::data(), Mode::file()}) {
            EXPECT_THROW(AssetDownloader::ensure(descriptor(mode, false), *session, *logger_),
                         platform::net::AddressRefused);
            EXPECT_FALSE(fs::exists(models() / "tts" / "voice.bin"));
        }
        EXPECT_THROW(AssetDownloader::fetchData("https://cdn.test/voice.bin", "voice pack",
                                                *session, *logger_),
                     platform::net::AddressRefused);
        EXPECT_THROW(AssetDownloader::fetchData(target, "voice pack", *session, *logger_),
                     platform::net::AddressRefused);
        // Each target allows only three requests to the cdn route: one from ensure in each mode
        // and one from fetchData. The direct fetch of the target must make no request at all.
        EXPECT_THAT(server().requestKeys(),
                    ElementsAre("cdn.test/voice.bin", "cdn.test/voice.bin", "cdn.test/voice.bin"));
    }
}

}  // namespace
}  // namespace sonaveil
