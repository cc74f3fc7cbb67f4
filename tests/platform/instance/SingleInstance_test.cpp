// The one-copy guard between copies in this process (each claim opens the lock anew, as another
// process would) and with raw peers: who becomes the running copy, how a later one is answered,
// a socket left by a crashed copy, a folder that is not ours, and a peer of another user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "ScopedEnv.hpp"
#include "TempDir.hpp"
#include "instance/InstanceRequest.hpp"
#include "instance/SingleInstance.hpp"

namespace platform::instance {
namespace {

namespace fs = std::filesystem;
using Role = SingleInstance::Role;
using Answer = SingleInstance::Answer;

int argc = 1;
char arg0[] = "platform_instance_tests";
char* argv[] = {arg0, nullptr};

class SingleInstanceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    fs::path folder() const { return temp.path() / "parlowen"; }

    bool askFromAnotherCopy(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        SingleInstance later("parlowen", folder());
        return ask(later, timeout) == Answer::shown;
    }
    // Asks from another thread, as a later launch would, while this one serves.
    static Answer ask(SingleInstance& later,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        EXPECT_EQ(later.claim(), Role::secondary);
        auto answer =
            std::async(std::launch::async, [&] { return later.askPrimaryToShow(timeout); });
        while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            QCoreApplication::processEvents();
        return answer.get();
    }

    ::testsupport::TempDir temp;
};

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST_F(SingleInstanceTest, FirstCopyRunsAndALaterOneIsAnswered) {
    SingleInstance first("parlowen", folder());
    int shown = 0;
    QObject::connect(&first, &SingleInstance::showRequested, [&] { ++shown; });
    ASSERT_EQ(first.claim(), Role::primary);
    EXPECT_TRUE(first.problem().empty()) << first.problem();
    // Private to the user: the folder, and the socket in it.
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_TRUE(fs::is_socket(first.socketPath()));
    EXPECT_EQ(modeOf(first.socketPath()) & 077, 0u);

    EXPECT_TRUE(askFromAnotherCopy());
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(askFromAnotherCopy());
    EXPECT_EQ(shown, 2);
}

TEST_F(SingleInstanceTest, ACopyThatEndedLeavesTheWayFree) {
    {
        SingleInstance first("parlowen", folder());
        ASSERT_EQ(first.claim(), Role::primary);
    }
    SingleInstance next("parlowen", folder());
    EXPECT_EQ(next.claim(), Role::primary);
    // Nobody listens for a copy that asks while no one runs.
    fs::remove(next.socketPath());
    SingleInstance asking("parlowen", folder());
    EXPECT_EQ(asking.claim(), Role::secondary);
    EXPECT_EQ(asking.askPrimaryToShow(std::chrono::milliseconds(300)), Answer::none);
}

TEST_F(SingleInstanceTest, ACopyThatIsEndingSaysSoAndALaterOneRunsOnceItHasEnded) {
    auto ending = std::make_unique<SingleInstance>("parlowen", folder());
    int shown = 0;
    QObject::connect(ending.get(), &SingleInstance::showRequested, [&] { ++shown; });
    ASSERT_EQ(ending->claim(), Role::primary);
    ending->setEnding();

    SingleInstance later("parlowen", folder());
    EXPECT_EQ(ask(later), Answer::ending);
    EXPECT_EQ(shown, 0);
    // While it is there, the later launch waits up to its limit and stays secondary.
    EXPECT_EQ(later.claimOnceFree(std::chrono::milliseconds(100)), Role::secondary);
    ending.reset();
    EXPECT_EQ(later.claimOnceFree(std::chrono::seconds(60)), Role::primary);
    EXPECT_TRUE(fs::is_socket(later.socketPath()));
}

TEST_F(SingleInstanceTest, SocketLeftByACrashedCopyIsReplaced) {
    // A crashed copy's socket: bound, never unlinked, nobody listening. Its lock went with it.
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path socketPath = folder() / "parlowen.socket";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::is_socket(socketPath));

    SingleInstance running("parlowen", folder());
    int shown = 0;
    QObject::connect(&running, &SingleInstance::showRequested, [&] { ++shown; });
    ASSERT_EQ(running.claim(), Role::primary);
    EXPECT_TRUE(running.problem().empty()) << running.problem();
    EXPECT_TRUE(askFromAnotherCopy());
    EXPECT_EQ(shown, 1);
}

TEST_F(SingleInstanceTest, AFolderThatIsNotOursIsNotUsed) {
    std::ofstream(folder()) << "not a folder";
    SingleInstance copy("parlowen", folder());
    EXPECT_EQ(copy.claim(), Role::unavailable);
    EXPECT_NE(copy.problem().find("is not a folder"), std::string::npos) << copy.problem();
    fs::remove(folder());

    // Someone else's folder of that name in a shared temporary folder.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    fs::create_directories(folder());
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    SingleInstance other("parlowen", folder());
    EXPECT_EQ(other.claim(), Role::unavailable);
    EXPECT_NE(other.problem().find("belongs to another user"), std::string::npos)
        << other.problem();
}

// Without a runtime folder the guard lives in the user's cache folder: a name another user took
// first in the shared temporary folder does not switch it off, and a home folder too deep for
// a socket's path still gives a socket that a later copy reaches.
TEST_F(SingleInstanceTest, WithoutARuntimeFolderTheGuardLivesInTheHomeFolder) {
    const fs::path tmp = temp.path() / "tmp";
    fs::create_directories(tmp);
    std::ofstream(tmp / ("parlowen-" + std::to_string(::geteuid()))) << "taken by another user";
    ::testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ::testsupport::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    ::testsupport::ScopedEnv tmpdir("TMPDIR", tmp.string());
    for (const fs::path& home : {temp.path() / "home", temp.path() / std::string(120, 'h')}) {
        SCOPED_TRACE(home.string());
        ::testsupport::ScopedEnv homeEnv("HOME", home.string());
        SingleInstance running("parlowen");
        int shown = 0;
        QObject::connect(&running, &SingleInstance::showRequested, [&] { ++shown; });
        ASSERT_EQ(running.claim(), Role::primary) << running.problem();
        EXPECT_EQ(running.problem(), "");
        EXPECT_EQ(running.folder(), home / ".cache" / "parlowen");
        EXPECT_EQ(modeOf(running.folder()), 0700u);
        SingleInstance later("parlowen");
        EXPECT_EQ(ask(later), Answer::shown);
        EXPECT_EQ(shown, 1);
    }
}

TEST_F(SingleInstanceTest, ALooseFolderIsMadePrivate) {
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::all, fs::perm_options::replace);
    SingleInstance copy("parlowen", folder());
    ASSERT_EQ(copy.claim(), Role::primary);
    EXPECT_EQ(modeOf(folder()), 0700u);
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsTurnedAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    SingleInstance running("parlowen", folder());
    int shown = 0;
    std::vector<uid_t> refused;
    QObject::connect(&running, &SingleInstance::showRequested, [&] { ++shown; });
    QObject::connect(&running, &SingleInstance::peerRefused,
                     [&](uid_t uid) { refused.push_back(uid); });
    ASSERT_EQ(running.claim(), Role::primary);
    // Open the way through the file system, so only the listener's own check is left.
    for (const auto& path : {temp.path(), folder(), running.socketPath()})
        fs::permissions(path, fs::perms::all, fs::perm_options::replace);

    const std::string path = running.socketPath().string();
    const pid_t child = fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
        (void)!::write(fd, kShowRequest.data(), kShowRequest.size());
        char reply[16];
        const ssize_t got = ::read(fd, reply, sizeof reply);
        _exit(got > 0 ? 1 : 0);  // 0: closed without an answer
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's request was answered";
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(refused, std::vector<uid_t>{65534});
}

TEST(InstanceRequestTest, ReadsOneShortLine) {
    struct Case {
        std::string received;
        Request expected;
    };
    const std::vector<Case> cases{
        {"", Request::incomplete},
        {"sho", Request::incomplete},
        {"show", Request::incomplete},
        {"show\n", Request::show},
        {"show\nshow\n", Request::show},
        {"SHOW\n", Request::unknown},
        {"show \n", Request::unknown},
        {"\n", Request::unknown},
        {std::string("sh\0w\n", 5), Request::unknown},
        {std::string(64, 'a'), Request::incomplete},
        {std::string(65, 'a'), Request::unknown},
        {std::string(70, 'a') + "\n", Request::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        EXPECT_EQ(parseRequest(c.received), c.expected);
    }
    EXPECT_TRUE(isShownReply("shown\n"));
    EXPECT_FALSE(isShownReply("unknown\n"));
    EXPECT_FALSE(isShownReply(""));
    const std::pair<std::string, Reply> replies[] = {
        {"shown\n", Reply::shown},   {"ending\n", Reply::ending}, {"ending", Reply::other},
        {"unknown\n", Reply::other}, {"", Reply::other},          {"ending\nshown\n", Reply::other},
    };
    for (const auto& [received, reply] : replies) {
        SCOPED_TRACE(received);
        EXPECT_EQ(parseReply(received), reply);
    }
}

}  // namespace
}  // namespace platform::instance
