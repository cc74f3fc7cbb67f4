#pragma once
// Programs that tests start for themselves, by process id. Servers are handed a descriptor and
// write one line to it once they accept connections; helper programs run to their end.
//
// Neither is started with QProcess: it starts its child with a vfork-like clone that shares
// this process's memory until the exec, and the thread sanitizer, seeing that clone, marks this
// whole process as the child of a fork with threads. It then ignores every synchronisation on
// the thread that started it (and reports races that are not there) and refuses to start any
// further thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace parlowen::testing {

struct ReadyProcess {
    pid_t pid = -1;                   // -1 when it could not be started
    std::optional<std::string> line;  // none when it said nothing within 20 s
};

// Starts `args` (the program looked up on the path) with its output and errors discarded;
// `inChild` runs in the child first. -1 when it could not be started.
inline pid_t startQuietly(std::vector<std::string> args,
                          const std::function<void()>& inChild = {}) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (inChild) inChild();
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Starts the command that `command(fd)` spells out, with its output and errors discarded, and
// waits for the first line it writes to descriptor `fd`.
inline ReadyProcess startAndAwaitLine(
    const std::function<std::vector<std::string>(int fd)>& command) {
    ReadyProcess process;
    int fds[2];
    if (pipe(fds) != 0) return process;
    process.pid = startQuietly(command(fds[1]), [&] { close(fds[0]); });
    close(fds[1]);
    if (process.pid < 0) {
        close(fds[0]);
        return process;
    }
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 200) >= 0) {
        if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
        char c = 0;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    close(fds[0]);
    if (!line.empty()) process.line = line;
    return process;
}

struct FinishedProcess {
    bool ended = false;   // within the time given; else it was killed
    bool killed = false;  // by a signal, its own or ours
    int exitCode = -1;    // when it exited
    std::string output;   // its standard output
};

// Runs `args` (the program's path first) with exactly the `environment` given ("NAME=value"),
// its standard error shared with this process, until it ends or `timeout` has passed (then it is
// killed).
inline FinishedProcess runToEnd(const std::vector<std::string>& args,
                                const std::vector<std::string>& environment,
                                std::chrono::milliseconds timeout) {
    FinishedProcess run;
    std::vector<char*> argv, envp;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (failed != 0) {
        close(fds[0]);
        return run;
    }
    // Its output until it closes it, normally by ending; then its end.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fds[0], POLLIN, 0};
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            run.output.append(buffer, std::size_t(n));
        else if (n == 0 || errno != EINTR)
            closed = true;
    }
    close(fds[0]);
    int status = 0;
    while (!run.ended && std::chrono::steady_clock::now() < deadline) {
        run.ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!run.ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!run.ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    run.killed = WIFSIGNALED(status);
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

inline void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace parlowen::testing
