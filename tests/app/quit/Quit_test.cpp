// Quitting Parlowen with work in flight, each run a real process on a private X server, quit as
// a user or the session does: Ctrl+Q in the window, "Quit Parlowen" in the tray's menu, or
// SIGTERM. A dictation stopped just before the quit is saved before the process ends (and not
// typed), and one that never ends keeps the process only for a bounded time; a model load cut
// short by the quit is not taken at the next launch for a load that ended Parlowen; and a
// launch while a copy is still quitting waits for it, then shows its window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcessEnvironment>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "XvfbServer.hpp"
#include "models/UnfinishedModelLoads.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "settings/UserDefaults.hpp"

// Xlib's macros clash with Qt's names: after every Qt header.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include "AppProcessSupport.hpp"
#include "TestPaths.hpp"
#include "TrayHost.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keycodes of the default Xvfb keymap.
constexpr unsigned kControlL = 37, kQ = 24, kSpace = 65;

std::chrono::milliseconds scaled(std::chrono::milliseconds timeout) {
    return timeout * testing::EventLoop::timeoutScale();
}

// A program started by this test, its standard output and error read line by line as they come.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
        std::vector<char*> argv, envp;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The first line, from the start, that begins with `prefix`; none when the program closed
    // its output or the time ran out first.
    std::optional<std::string> waitForLine(const std::string& prefix,
                                           std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
        for (;;) {
            for (const auto& line : lines_)
                if (line.rfind(prefix, 0) == 0) return line;
            if (!readMore(deadline)) return std::nullopt;
        }
    }
    bool said(const std::string& prefix) const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }
    // The point in a line "<what> at X Y".
    std::optional<std::pair<int, int>> waitForPoint(const std::string& what) {
        const auto line = waitForLine(what + " at ");
        if (!line) return std::nullopt;
        int x = 0, y = 0;
        const char* end = line->data() + line->size();
        const auto first = std::from_chars(line->data() + what.size() + 4, end, x);
        if (first.ec != std::errc{} || first.ptr == end || *first.ptr != ' ') return std::nullopt;
        if (std::from_chars(first.ptr + 1, end, y).ec != std::errc{}) return std::nullopt;
        return std::pair{x, y};
    }

    // Its exit status once it has ended (its output closed, then its end), or none when it
    // runs on past the timeout.
    std::optional<int> waitForEnd(std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
        while (readMore(deadline)) {
        }
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
            else
                std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

    std::string output() const {
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all + partial_;
    }

  private:
    // Reads what has come; false once the output is closed or the deadline has passed.
    bool readMore(std::chrono::steady_clock::time_point deadline) {
        if (out_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) <= 0) return true;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) return true;
            close(out_);
            out_ = -1;
            return false;
        }
        partial_.append(buffer, static_cast<std::size_t>(n));
        for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::vector<std::string> lines_;
    std::string partial_;
    std::optional<int> status_;
};

// The user's keyboard and pointer, through the X server.
class Hands {
  public:
    explicit Hands(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}
    ~Hands() {
        if (x_) XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr; }
    void click(std::pair<int, int> at, unsigned button = Button1) {
        XTestFakeMotionEvent(x_, -1, at.first, at.second, CurrentTime);
        XSync(x_, False);
        XTestFakeButtonEvent(x_, button, True, CurrentTime);
        XSync(x_, False);
        XTestFakeButtonEvent(x_, button, False, CurrentTime);
        XSync(x_, False);
    }
    void press(std::initializer_list<unsigned> keys) {
        for (unsigned key : keys) XTestFakeKeyEvent(x_, key, True, CurrentTime);
        XSync(x_, False);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            XTestFakeKeyEvent(x_, *it, False, CurrentTime);
        XSync(x_, False);
    }
    void focus(Window window) {
        XSetInputFocus(x_, window, RevertToParent, CurrentTime);
        XSync(x_, False);
    }

  private:
    Display* x_;
};

class QuitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.use()) << "Xvfb could not be started";
        fs::create_directories(config);
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        testing::addTinyCatalogueModel(support / "models", "ggml-base.bin");
        ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
        platform::settings::QSettingsDefaults defaults(settingsFile);
        defaults.setBool("hasCompletedOnboarding", true);
        defaults.setString("com.quorvale.activeEngine", "whisper");
        defaults.setString("com.quorvale.selectedModel", "ggml-base.bin");
        defaults.sync();
    }

    std::vector<std::string> environment() const {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(*xvfb.display()));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("HOME", QString::fromStdString(temp.path().string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString(data.string()));
        env.insert("XDG_CACHE_HOME", QString::fromStdString((temp.path() / "cache").string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        std::vector<std::string> out;
        for (const QString& entry : env.toStringList()) out.push_back(entry.toStdString());
        return out;
    }

    // This executable as the application (see quit_main.cpp).
    std::unique_ptr<Child> startApp(const char* hold, std::vector<std::string> more = {}) {
        std::vector<std::string> args{fs::read_symlink("/proc/self/exe").string(), "--app", hold,
                                      "--release=" + release.string()};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<Child>(args, environment());
    }

    // Lets a held load or transcription go on.
    void letGo() {
        const int fd = ::open(release.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "go\n", 3), 3);
        ::close(fd);
    }

    // The dictation as a user makes it: a click on "Start Recording", then Space on the button
    // that the click focused, which stops and transcribes.
    void dictate(Child& app, Hands& hands) {
        const auto record = app.waitForPoint("record");
        ASSERT_TRUE(record) << app.output();
        ASSERT_TRUE(app.waitForLine("Lifecycle: Model loading complete")) << app.output();
        ASSERT_TRUE(app.waitForLine("window active")) << app.output();
        hands.click(*record);
        ASSERT_TRUE(app.waitForLine("Transcription: Recording started")) << app.output();
        hands.press({kSpace});
        ASSERT_TRUE(app.waitForLine("transcription held")) << app.output();
    }

    std::vector<std::string> savedTexts() const {
        std::vector<std::string> texts;
        auto store = quorvale::core::TranscriptStore::create((support / "transcripts.db").string());
        for (const auto& row : store->get_history(10, 0)) texts.push_back(row.text);
        return texts;
    }

    std::vector<std::string> unfinishedLoads() const {
        return UnfinishedModelLoads(
                   std::make_shared<platform::settings::QSettingsDefaults>(settingsFile))
            .models();
    }

    testing::XvfbServer xvfb;
    ::testsupport::TempDir temp;
    fs::path config = temp.path() / "config", data = temp.path() / "data",
             support = data / "quorvale", runtime = temp.path() / "run",
             settingsFile = config / "quorvale" / "Parlowen.conf",
             release = temp.path() / "release";
    testing::X11Windows windows{xvfb.display().value_or(":0")};
};

bool exitedWith(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

TEST_F(QuitTest, CtrlQRightAfterStopSavesTheDictationThenEnds) {
    Hands hands(*xvfb.display());
    ASSERT_TRUE(hands.ok());
    auto app = startApp("--hold-transcription");
    ASSERT_NO_FATAL_FAILURE(dictate(*app, hands));

    // Quit while the transcription is under way: the window goes at once, the process stays.
    hands.press({kControlL, kQ});
    EXPECT_TRUE(testing::waitUntil([&] { return windows.shown(app->pid(), "Parlowen").empty(); }))
        << "the window stayed after the quit";
    ASSERT_FALSE(app->waitForEnd(0ms)) << app->output();

    letGo();
    EXPECT_TRUE(exitedWith(app->waitForEnd(), 0)) << app->output();
    EXPECT_EQ(savedTexts(), std::vector<std::string>{"hello"}) << app->output();
    // Typed nowhere: the user had left.
    EXPECT_FALSE(app->said("typed: ")) << app->output();
}

TEST_F(QuitTest, ATranscriptionThatNeverEndsDoesNotKeepTheProcessAlive) {
    Hands hands(*xvfb.display());
    ASSERT_TRUE(hands.ok());
    auto app = startApp("--hold-transcription", {"--quit-wait-ms=1000"});
    ASSERT_NO_FATAL_FAILURE(dictate(*app, hands));
    hands.press({kControlL, kQ});
    // Never let go: the quit waits its limit, then the background work its own, and ends.
    EXPECT_TRUE(exitedWith(app->waitForEnd(), 0)) << app->output();
    EXPECT_TRUE(app->said(
        "Lifecycle: The transcription in flight did not end within 1 s; quitting without it"))
        << app->output();
    EXPECT_TRUE(app->said("Parlowen: Background work did not end within 10 s; ending without it."))
        << app->output();
}

TEST_F(QuitTest, AQuitDuringAModelLoadLeavesTheModelToTheNextLaunch) {
    const char* display = xvfb.display()->c_str();
    testing::TrayHost tray(display);
    struct Path {
        const char* name;
        std::function<void(Child&, Hands&)> quit;
    };
    const std::vector<Path> paths{
        {"Ctrl+Q",
         [](Child& app, Hands& hands) {
             ASSERT_TRUE(app.waitForLine("window active")) << app.output();
             hands.press({kControlL, kQ});
         }},
        {"the tray's Quit",
         [&tray](Child& app, Hands& hands) {
             if (!tray.ready()) GTEST_SKIP() << "no tray host: trayer is not installed";
             const auto icon = app.waitForPoint("tray");
             ASSERT_TRUE(icon) << app.output();
             hands.click(*icon, Button3);
             const auto quit = app.waitForPoint("quit item");
             ASSERT_TRUE(quit) << app.output();
             hands.click(*quit);
         }},
        {"SIGTERM", [](Child& app, Hands&) { ::kill(app.pid(), SIGTERM); }},
    };
    Hands hands(display);
    ASSERT_TRUE(hands.ok());
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        {
            // Whatever a failed case before left.
            platform::settings::QSettingsDefaults defaults(settingsFile);
            defaults.remove(UnfinishedModelLoads::key);
            defaults.sync();
        }
        auto app = startApp("--hold-load");
        ASSERT_TRUE(app->waitForLine("load held")) << app->output();
        // Noted before whisper.cpp reads the file, as a load that ends the process leaves it.
        ASSERT_EQ(unfinishedLoads(), std::vector<std::string>{"ggml-base.bin"});

        path.quit(*app, hands);
        if (::testing::Test::IsSkipped()) continue;
        EXPECT_TRUE(exitedWith(app->waitForEnd(), 0)) << app->output();
        EXPECT_TRUE(app->said("Lifecycle: App terminating")) << app->output();
        EXPECT_EQ(unfinishedLoads(), std::vector<std::string>{}) << app->output();
        // The load still reads; the process ends without pulling whisper.cpp's statics from
        // under it.
        EXPECT_TRUE(
            app->said("Parlowen: A model load left by the quit is still under way; "
                      "ending without it."))
            << app->output();
        EXPECT_FALSE(app->said("statics destroyed")) << app->output();
    }
}

TEST_F(QuitTest, ALaunchWhileACopyIsQuittingWaitsForItThenShowsItsWindow) {
    Hands hands(*xvfb.display());
    ASSERT_TRUE(hands.ok());
    auto first = startApp("--hold-transcription");
    ASSERT_NO_FATAL_FAILURE(dictate(*first, hands));
    hands.press({kControlL, kQ});
    ASSERT_TRUE(testing::waitUntil([&] { return windows.shown(first->pid(), "Parlowen").empty(); }))
        << first->output();

    // The real application, launched again while the first copy saves the dictation.
    Child next({::testsupport::parlowenBinary()}, environment());
    EXPECT_TRUE(next.waitForLine("Parlowen is still quitting; starting once it has ended."))
        << next.output();
    EXPECT_TRUE(windows.shown(next.pid(), "Parlowen").empty());

    letGo();
    EXPECT_TRUE(exitedWith(first->waitForEnd(), 0)) << first->output();
    EXPECT_TRUE(
        testing::waitUntil([&] { return windows.shown(next.pid(), "Parlowen").size() == 1; }, 60s))
        << "the later launch showed no window\n"
        << next.output();
    EXPECT_EQ(savedTexts(), std::vector<std::string>{"hello"}) << first->output();

    // The session's end quits it as the menu does.
    ::kill(next.pid(), SIGTERM);
    EXPECT_TRUE(exitedWith(next.waitForEnd(), 0)) << next.output();
}

}  // namespace
}  // namespace parlowen
