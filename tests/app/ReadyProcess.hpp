#pragma once
// Servers that tests start for themselves and stop by process id: each is handed a descriptor
// and writes one line to it once it accepts connections.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parlowen::testing {

struct ReadyProcess {
    pid_t pid = -1;                   // -1 when it could not be started
    std::optional<std::string> line;  // none when it said nothing within 20 s
};

// Starts the command that `command(fd)` spells out, with its output and errors discarded, and
// waits for the first line it writes to descriptor `fd`.
inline ReadyProcess startAndAwaitLine(
    const std::function<std::vector<std::string>(int fd)>& command) {
    ReadyProcess process;
    int fds[2];
    if (pipe(fds) != 0) return process;
    std::vector<std::string> args = command(fds[1]);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    process.pid = fork();
    if (process.pid == 0) {
        close(fds[0]);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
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

inline void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace parlowen::testing
