// Hub requests and listings against the loopback hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "HubTestSupport.hpp"
#include "sonaveil/foundation/DecodingError.hpp"

namespace sonaveil {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Error = DownloadUtils::HuggingFaceDownloadError;
using RepoFile = DownloadUtils::RepoFile;
using hubtest::FakeRepo;
using hubtest::Route;

// Fixture for the hub client tests: the inherited HubFixture supplies the loopback hub, the
// sandbox folders and the recording log.
class HubClientTest : public hubtest::HubFixture {
  protected:
    // Serialises an array of tree entries into the compact JSON body the hub answers to a folder
    // listing.
    std::string listing(const nlohmann::json& entries) { return entries.dump(); }
};

// Checks that the first token variable that is set wins, even when it is set but empty. The token
// goes as a Bearer header to hub.test on every request, including the one that answers with a
// redirect, but never to the host the redirect leads to.
TEST_F(HubClientTest, TokenGoesOnlyToTheHubOverHttpsAndNeverEmpty) {
    // Three routes: hub.test/file answers directly, and hub.test/moved redirects to cdn.test/file,
    // which is another host.
    server().route("hub.test/file", {200, "hub"});
    server().route("hub.test/moved", {302, "", "https://cdn.test/file"});
    server().route("cdn.test/file", {200, "mirror"});
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, const char*>> env;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"no token", {}, std::nullopt},
        {"second variable", {{"HUGGING_FACE_HUB_TOKEN", "abc"}}, "Bearer abc"},
        {"first wins",
         {{"HF_TOKEN", "first"}, {"HUGGINGFACEHUB_API_TOKEN", "third"}},
         "Bearer first"},
        {"present but empty wins and sends nothing",
         {{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "abc"}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The fixture clears these variables only in SetUp, so each case clears them again;
        // otherwise one case's token would leak into the next.
        for (const char* n : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
            ::unsetenv(n);
        }
        for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
        // Empties the request log, so the three requests checked below belong to this case alone.
        server().clearRequests();
        EXPECT_EQ(DownloadUtils::fetchData("https://hub.test/file").response.status, 200);
        const auto moved = DownloadUtils::fetchData("https://hub.test/moved");
        EXPECT_EQ(std::string(moved.body.begin(), moved.body.end()), "mirror");
        const auto requests = server().requests();
        // The three requests are hub.test/file, hub.test/moved and the followed redirect to
        // cdn.test/file, in that order.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].authorization, c.expected);
        EXPECT_EQ(requests[1].authorization, c.expected);
        EXPECT_EQ(requests[2].key, "cdn.test/file");
        EXPECT_EQ(requests[2].authorization, std::nullopt) << "token leaked to another host";
    }
}

// A URL that parsers could read as two different hosts is refused before any request is sent. This
// holds for a direct fetch, for a redirect target and for a model download.
TEST_F(HubClientTest, AddressesThatReadTwoWaysAreNeverFetched) {
    // By the URL standard these name hub.test; libcurl would connect to cdn.test.
    const std::string targets[] = {"https://hub.test\\@cdn.test/file",
                                   "https://hub.test@cdn.test/file"};
    ::setenv("HF_TOKEN", "secret", 1);
    server().route("cdn.test/file", {200, "mirror"});
    FakeRepo repo("Veltrion/silero-vad-coreml");
    fs::create_directories(models());
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        server().route("hub.test/moved", {302, "", target});
        // Repo::vad resolves to this repository on hub.test, so the download's first request is
        // repo.fileKey("m.bin"), which redirects to the target.
        server().route(repo.fileKey("m.bin"), {302, "", target});
        server().clearRequests();
        // The direct fetch sends nothing at all: the request keys checked below hold only the two
        // hub routes.
        EXPECT_THROW(DownloadUtils::fetchData(target), platform::net::AddressRefused);
        EXPECT_THROW(DownloadUtils::fetchData("https://hub.test/moved"),
                     platform::net::AddressRefused);
        EXPECT_THROW(DownloadUtils::downloadFile(Repo::vad, {"m.bin", 6}, models() / "m.bin"),
                     platform::net::AddressRefused);
        // Only the two hub requests whose answer was the redirect are logged, so cdn.test/file is
        // never requested, with or without the token.
        EXPECT_THAT(server().requestKeys(), ElementsAre("hub.test/moved", repo.fileKey("m.bin")));
        // A refused download leaves no file, partial or whole, at its destination.
        EXPECT_FALSE(fs::exists(models() / "m.bin"));
    }
}

// What a request that was refused before it was sent threw: the rule it broke.
template <typename Call>
std::optional<platform::net::AddressRefused::Reason> refusalOf(Call&& call) {
    // Exceptions of any other type are not caught here and reach the test as failures.
    try {
        call();
    } catch (const platform::net::AddressRefused& e) {
        return e.reason();
    }
    return std::nullopt;
}

// Redirects to loopback addresses, localhost names, one-label names and internal names are
// refused, each for its own Reason. The check covers fetchData, fetchWithRetry and downloadFile,
// and then direct requests to the same targets.
TEST_F(HubClientTest, RedirectsNeverReachTheLocalMachineOrPrivateNetworks) {
    using Reason = platform::net::AddressRefused::Reason;
    // The server's own port, so that several targets would really reach the loopback hub if they
    // were followed.
    const std::string port = std::to_string(server().port());
    struct Case {
        std::string target;
        Reason reason;
    };
    // The first four are served by the loopback hub, directly or through the test client's
    // connect-to entries: followed, each would answer.
    const Case cases[] = {
        {"https://127.0.0.1:" + port + "/secret", Reason::ipAddress},
        {"https://127.0.0.1/secret", Reason::ipAddress},
        {"https://localhost:" + port + "/secret", Reason::localHost},
        {"https://localhost/secret", Reason::localHost},
        {"https://0x7f.1:" + port + "/secret", Reason::ipAddress},  // read as 127.0.0.1
        {"https://[::1]:" + port + "/secret", Reason::ipAddress},
        {"https://localhost./secret", Reason::localHost},
        {"https://files.internal/secret", Reason::internalName},
        // Served too: a name of one label is completed by the local search domains.
        {"https://intranet/secret", Reason::internalName},
        {"https://intranet./secret", Reason::internalName},
        {"https://localhost.localdomain/secret", Reason::localHost},
    };
    ::setenv("HF_TOKEN", "secret", 1);
    // These routes let any request that slipped through get a 200 "local" answer, so a leak would
    // show up as a body instead of a connection error.
    for (const char* host : {"127.0.0.1", "localhost", "intranet", "localhost.localdomain"}) {
        server().route(std::string(host) + "/secret", {200, "local"});
    }
    FakeRepo repo("Veltrion/silero-vad-coreml");
    fs::create_directories(models());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        server().route("hub.test/moved", {302, "", c.target});
        server().route(repo.fileKey("m.bin"), {302, "", c.target});
        server().clearRequests();
        // The same target must give the same Reason however it is reached, which shows the check
        // does not depend on the entry point.
        EXPECT_EQ(refusalOf([] { DownloadUtils::fetchData("https://hub.test/moved"); }), c.reason);
        EXPECT_EQ(refusalOf([] {
                      // Three attempts with no delay. The expected request keys hold only one
                      // request for this call.
                      DownloadUtils::fetchWithRetry("https://hub.test/moved", "moved", 3, 0);
                  }),
                  c.reason);
        EXPECT_EQ(refusalOf([&] {
                      DownloadUtils::downloadFile(Repo::vad, {"m.bin", 5}, models() / "m.bin");
                  }),
                  c.reason);
        // The retrying fetch gave up at once; the local host was never asked.
        EXPECT_THAT(server().requestKeys(),
                    ElementsAre("hub.test/moved", "hub.test/moved", repo.fileKey("m.bin")));
        EXPECT_FALSE(fs::exists(models() / "m.bin"));
    }
    // A first request to a local host is refused alike while the hub is a public one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(refusalOf([&] { DownloadUtils::fetchData(c.target); }), c.reason);
    }
    // No request for any /secret path reached the server in either pass.
    EXPECT_THAT(server().requestKeys(), ::testing::Not(::testing::Contains(HasSubstr("/secret"))));
}

// Here the name only shows its danger once it is resolved. The refusal comes from the address the
// connection opens to, and the error names both the host and that address.
TEST_F(HubClientTest, NamesThatResolveToTheLocalMachineAreRefusedAsTheyConnect) {
    using Reason = platform::net::AddressRefused::Reason;
    // mirror.test reads as a public name but resolves to 127.0.0.1: only the address the
    // connection opens to shows where it goes.
    const std::string mirror = "https://mirror.test:" + std::to_string(server().port());
    // Installs a client whose resolve entries map mirror.test at the server's port to 127.0.0.1.
    // The fixture restores the default session in TearDown.
    DownloadUtils::setSharedSessionForTesting(server().client({"mirror.test"}));
    server().route("mirror.test/secret", {200, "local"});
    server().route("hub.test/moved", {302, "", mirror + "/secret"});
    FakeRepo repo("Veltrion/silero-vad-coreml");
    server().route(repo.fileKey("m.bin"), {302, "", mirror + "/secret"});
    fs::create_directories(models());
    const std::function<void()> calls[] = {
        [&] { DownloadUtils::fetchData(mirror + "/secret"); },
        [] { DownloadUtils::fetchData("https://hub.test/moved"); },
        [&] {
            DownloadUtils::downloadFile(Repo::vad, {"m.bin", 5}, models() / "m.bin");
        },
    };
    // Each call must throw AddressRefused. If a call returns normally, the test records that the
    // local machine was reached.
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "fetched from the local machine";
        } catch (const platform::net::AddressRefused& e) {
            EXPECT_EQ(e.reason(), Reason::internalAddress);
            EXPECT_EQ(std::string(e.what()),
                      "Download host mirror.test resolves to an internal network address "
                      "(127.0.0.1), which is not allowed");
        }
    }
    // A count of zero shows the refusal happened before the request was served.
    EXPECT_EQ(server().requestCount("mirror.test/secret"), 0u);
    EXPECT_FALSE(fs::exists(models() / "m.bin"));

    // Configured as the hub, the same name and port is reached.
    ModelRegistry::setBaseURL(mirror);
    const auto hub = DownloadUtils::fetchData(mirror + "/secret");
    EXPECT_EQ(std::string(hub.body.begin(), hub.body.end()), "local");
}

TEST_F(HubClientTest, OnlyTheConfiguredHubItselfMayBeALocalHost) {
    using Reason = platform::net::AddressRefused::Reason;
    // A hub at a loopback address, set as a test or a local mirror sets it: by environment.
    const std::string port = std::to_string(server().port());
    const std::string hub = "https://127.0.0.1:" + port;
    // Removes the hub set by the fixture, so that the base URL comes from REGISTRY_URL set just
    // below.
    ModelRegistry::clearBaseURLOverrideForTesting();
    ::setenv("REGISTRY_URL", hub.c_str(), 1);
    server().route("127.0.0.1/file", {200, "local hub"});
    server().route("127.0.0.1/Veltrion/silero-vad-coreml/resolve/main/m.bin", {200, "model"});
    server().route("127.0.0.1/again", {302, "", hub + "/file"});
    // localhost at the hub's port is the same machine but not the same host name, so it is refused
    // with Reason::localHost.
    server().route("127.0.0.1/by-name", {302, "", "https://localhost:" + port + "/file"});
    // The same IP without a port means 443, another service on the machine, so it is refused with
    // Reason::ipAddress.
    server().route("127.0.0.1/other-port", {302, "", "https://127.0.0.1/file"});
    server().route("localhost/file", {200, "local"});

    const auto direct = DownloadUtils::fetchData(hub + "/file");
    EXPECT_EQ(std::string(direct.body.begin(), direct.body.end()), "local hub");
    // A redirect back to the hub's own origin is followed.
    const auto again = DownloadUtils::fetchData(hub + "/again");
    EXPECT_EQ(std::string(again.body.begin(), again.body.end()), "local hub");
    fs::create_directories(models());
    DownloadUtils::downloadFile(Repo::vad, {"m.bin", 5}, models() / "m.bin");
    EXPECT_EQ(hubtest::readFile(models() / "m.bin"), "model");
    // The same machine by another name, or another service on it, is not the hub.
    EXPECT_EQ(refusalOf([&] { DownloadUtils::fetchData(hub + "/by-name"); }), Reason::localHost);
    EXPECT_EQ(refusalOf([&] { DownloadUtils::fetchData(hub + "/other-port"); }), Reason::ipAddress);
    ::unsetenv("REGISTRY_URL");
}

// The first call gives both the folder and the sub path as "160ms" and descends only into the
// folder named in the list. The second group lists the root without a sub path.
TEST_F(HubClientTest, ListingRulesWithAndWithoutSubPath) {
    const std::string eou = "Veltrion/parakeet-realtime-eou-120m-coreml";
    server().route(FakeRepo::listingKey(eou, "160ms"),
                   {200, listing({{{"type", "directory"}, {"path", "160ms/Encoder.mlmodelc"}},
                                  {{"type", "file"}, {"path", "160ms/config.json"}, {"size", 1.5}},
                                  {{"type", "file"}, {"path", "160ms/notes.txt"}, {"size", 3}},
                                  {{"type", "directory"}, {"path", "320ms"}},
                                  {{"type", "file"}, {"path", "320ms/config.json"}, {"size", 3}},
                                  {{"type", "link"}, {"path", "160ms/x.json"}},
                                  {{"path", "160ms/untyped.json"}}})});
    server().route(
        FakeRepo::listingKey(eou, "160ms/Encoder.mlmodelc"),
        {200, listing({{{"type", "directory"}, {"path", "160ms/Encoder.mlmodelc/weights"}}})});
    server().route(FakeRepo::listingKey(eou, "160ms/Encoder.mlmodelc/weights"),
                   {200, listing({{{"type", "file"},
                                   {"path", "160ms/Encoder.mlmodelc/weights/weight.bin"},
                                   {"size", 42}}})});
    std::vector<RepoFile> files;
    // Only Encoder.mlmodelc is descended into, so 320ms is never listed; the request keys below
    // confirm it. The 320ms file, the link, the untyped entry and notes.txt are left out of the
    // result.
    DownloadUtils::listRepoFiles(Repo::parakeetEou160, "160ms", "160ms",
                                 {"160ms/Encoder.mlmodelc/"}, files);
    // Files follow listing order, with a descended folder's files in place of its entry. A size of
    // 1.5 is not an integer, so config.json gets -1.
    EXPECT_THAT(files, ElementsAre(RepoFile{"160ms/Encoder.mlmodelc/weights/weight.bin", 42},
                                   RepoFile{"160ms/config.json", -1}));
    EXPECT_THAT(server().requestKeys(),
                ElementsAre(FakeRepo::listingKey(eou, "160ms"),
                            FakeRepo::listingKey(eou, "160ms/Encoder.mlmodelc"),
                            FakeRepo::listingKey(eou, "160ms/Encoder.mlmodelc/weights")));

    const std::string vad = "Veltrion/silero-vad-coreml";
    server().route(FakeRepo::listingKey(vad, ""),
                   {200, listing({{{"type", "directory"}, {"path", "Encoder.mlmodelc"}},
                                  {{"type", "file"}, {"path", "vocab.txt"}, {"size", 1}},
                                  {{"type", "file"}, {"path", "config.json"}, {"size", 2}},
                                  {{"type", "file"}, {"path", "tokenizer.model"}, {"size", 3}}})});
    server().route(FakeRepo::listingKey(vad, "Encoder.mlmodelc"),
                   {200, listing({{{"type", "file"}, {"path", "Encoder.mlmodelc/model.mil"}}})});
    files.clear();
    // Without a sub path, the root's vocab.txt and config.json are kept, and tokenizer.model is
    // not. model.mil has no size in its listing and gets -1.
    DownloadUtils::listRepoFiles(Repo::vad, "", std::nullopt, {"Encoder.mlmodelc/"}, files);
    EXPECT_THAT(files, ElementsAre(RepoFile{"Encoder.mlmodelc/model.mil", -1},
                                   RepoFile{"vocab.txt", 1}, RepoFile{"config.json", 2}));
    files.clear();
    // The same listing with no folders named yields four entries, not three.
    DownloadUtils::listRepoFiles(Repo::vad, "", std::nullopt, {}, files);
    EXPECT_EQ(files.size(), 4u);
}

// Error statuses, HTML pages, JSON error objects, unsafe paths and non-JSON bodies each fail the
// listing with a distinct error kind or type.
TEST_F(HubClientTest, ListingFailuresAndHostileListings) {
    const std::string vad = "Veltrion/silero-vad-coreml";
    // The page starts with whitespace. The expected message skips the three characters "  \n" and
    // quotes the next 100 characters.
    const std::string html = "  \n<!DOCTYPE html><html><head><title>Too many requests</title>" +
                             std::string(200, 'x') + "</html>\n";
    // Builds a one-entry listing with size 1, so each case below tests only the path or the type
    // of a single entry.
    const auto entry = [](const std::string& path, const char* type = "file") {
        return nlohmann::json::array({{{"type", type}, {"path", path}, {"size", 1}}}).dump();
    };
    struct Case {
        const char* label;
        Route answer;
        std::function<void()> check;  // runs inside the catch of the expected failure
        std::optional<Error::Kind> kind;
        // When this is empty, the message is not compared, only the kind.
        std::string description;
    };
    const Case cases[] = {
        {"503",
         {503},
         {},
         Error::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files"},
        {"429",
         {429},
         {},
         Error::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files"},
        {"HTML page",
         {200, html},
         {},
         Error::Kind::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): " +
             html.substr(3, 100)},
        {"JSON error object",
         {404, R"({"error":"Repository not found"})"},
         {},
         Error::Kind::invalidResponse,
         "Received an invalid response from Hugging Face."},
        {"parent folder",
         {200, entry("../evil.json")},
         {},
         Error::Kind::invalidListing,
         "Refused Hugging Face listing (unsafe path): ../evil.json"},
        {"absolute", {200, entry("/etc/passwd.json")}, {}, Error::Kind::invalidListing, ""},
        {"empty component", {200, entry("a//b.json")}, {}, Error::Kind::invalidListing, ""},
        {"dot component", {200, entry("a/./b.json")}, {}, Error::Kind::invalidListing, ""},
        {"backslash", {200, entry("a\\..\\b.json")}, {}, Error::Kind::invalidListing, ""},
        {"NUL",
         {200, entry(std::string("a\0b.json", 8))},
         {},
         Error::Kind::invalidListing,
         "Refused Hugging Face listing (unsafe path): a\\x00b.json"},
        {"empty directory path",
         {200, entry("", "directory")},
         {},
         Error::Kind::invalidListing,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        server().route(FakeRepo::listingKey(vad, ""), c.answer);
        std::vector<RepoFile> files;
        try {
            DownloadUtils::listRepoFiles(Repo::vad, "", std::nullopt, {}, files);
            ADD_FAILURE() << "listing succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
            if (!c.description.empty()) {
                EXPECT_EQ(e.what(), c.description);
            }
            // Rate-limit errors carry the HTTP status that caused them, 503 or 429 here.
            if (e.kind() == Error::Kind::rateLimited) {
                EXPECT_EQ(e.statusCode(), c.answer.status);
            }
        }
    }

    // A 200 answer that is not JSON fails with DecodingError rather than a hub error kind.
    server().route(FakeRepo::listingKey(vad, ""), {200, "not json"});
    std::vector<RepoFile> files;
    EXPECT_THROW(DownloadUtils::listRepoFiles(Repo::vad, "", std::nullopt, {}, files),
                 DecodingError);

    // A folder that lists itself would recurse for ever.
    server().route(FakeRepo::listingKey(vad, "a"), {200, entry("a", "directory")});
    try {
        // The folder "a" lists itself as its own subfolder. The listing must fail as
        // invalidListing instead of requesting the same folder again and again.
        DownloadUtils::listSubdirectoryFiles("a", Repo::vad, {}, files);
        ADD_FAILURE() << "listing succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::invalidListing);
    }
    server().route(FakeRepo::listingKey(vad, "a"), {429});
    try {
        DownloadUtils::listSubdirectoryFiles("a", Repo::vad, {}, files);
        ADD_FAILURE() << "listing succeeded";
    } catch (const Error& e) {
        // When the listing fails for a subfolder, the message names the folder; at the root it
        // names none.
        EXPECT_EQ(e.message(), "Rate limited while listing files in a");
    }
}

// With three attempts and a base delay of 0.3s, the first two failures log warnings that announce
// 0.3s and then 0.6s. The third failure throws the last error with no warning.
TEST_F(HubClientTest, FetchWithRetryBacksOffAndGivesUp) {
    server().route("hub.test/flaky", {503});
    try {
        DownloadUtils::fetchWithRetry("https://hub.test/flaky", "flaky", 3, 0.3);
        FAIL() << "expected a rate limit";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::rateLimited);
        EXPECT_EQ(e.statusCode(), 503);
        EXPECT_EQ(e.message(), "HTTP 503");
    }
    const auto warnings = log().messages("DownloadUtils");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_THAT(warnings[0], HasSubstr("Download attempt 1 for flaky failed: "));
    EXPECT_THAT(warnings[0], HasSubstr(". Retrying in 0.3s."));
    EXPECT_THAT(warnings[1], HasSubstr(". Retrying in 0.6s."));
    // One request per attempt, so three in all.
    EXPECT_EQ(server().requests().size(), 3u);

    server().route("hub.test/ok", {200, "body"});
    // A single attempt is enough when the first answer is 200.
    const auto body = DownloadUtils::fetchWithRetry("https://hub.test/ok", "ok", 1, 0);
    EXPECT_EQ(std::string(body.begin(), body.end()), "body");
    // Zero attempts is rejected as an argument error.
    EXPECT_THROW(DownloadUtils::fetchWithRetry("https://hub.test/ok", "ok", 0, 0),
                 std::invalid_argument);
}

TEST_F(HubClientTest, FetchWithRetryGivesUpAtOnceOnARefusedAddress) {
    // A refusal is not transient: asking again would only be refused again.
    server().route("hub.test/moved", {302, "", "https://hub.test\\@cdn.test/file"});
    server().route("cdn.test/file", {200, "mirror"});
    EXPECT_THROW(DownloadUtils::fetchWithRetry("https://hub.test/moved", "moved", 3, 0),
                 platform::net::AddressRefused);
    // A URL with user info is refused before anything is sent, even though its host is the hub.
    EXPECT_THROW(DownloadUtils::fetchWithRetry("https://user@hub.test/ok", "ok", 3, 0),
                 platform::net::AddressRefused);
    // The redirecting route was asked exactly once, and nothing else was requested.
    EXPECT_EQ(server().requestCount("hub.test/moved"), 1u);
    EXPECT_THAT(server().requestKeys(), ElementsAre("hub.test/moved"));
    // No retry warnings were logged, so no attempt was made after the refusal.
    EXPECT_TRUE(log().messages("DownloadUtils").empty());
}

}  // namespace
}  // namespace sonaveil
