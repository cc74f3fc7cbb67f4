#pragma once
// Work that may hang (an opening of a damaged file) run in a child process with a bound, so a
// hang shows as a failure and not as a test run that never ends.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "quorvale/core/error.hpp"

namespace testsupport {

// What a child running `work` reports: its own text, a CoreError's case name and message, or
// what else it threw.
inline std::string childReport(const std::function<std::string()>& work) {
    try {
        return work();
    } catch (const quorvale::core::CoreError& e) {
        return std::string(quorvale::core::CoreError::caseName(e.kind())) + ": " + e.message();
    } catch (const std::exception& e) {
        return std::string("unexpected: ") + e.what();
    }
}

// A child process running `work`, which reports a text: its own, a CoreError's case name and
// message, or what else it threw.
class ChildRun {
  public:
    explicit ChildRun(const std::function<std::string()>& work) {
        int pipe[2];
        if (::pipe(pipe) != 0) return;
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(pipe[0]);
            ::close(pipe[1]);
            return;
        }
        if (pid_ == 0) {
            ::close(pipe[0]);
            const std::string report = childReport(work);
            for (std::size_t sent = 0; sent < report.size();) {
                const ssize_t n = ::write(pipe[1], report.data() + sent, report.size() - sent);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(pipe[1]);
        output_ = pipe[0];
    }
    ~ChildRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    // Waits for the report and the child's end, at most `bound`: a child still running then is
    // killed and reported as hung; one that died, by its signal.
    std::string reportWithin(std::chrono::seconds bound) {
        if (pid_ <= 0 || output_ < 0) return "fork failed";
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::string report;
        bool hung = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{output_, POLLIN, 0};
            const int polled =
                left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
            if (polled < 0 && errno == EINTR) continue;
            if (polled == 0) {
                hung = true;
                break;
            }
            char buffer[512];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) break;
            report.append(buffer, static_cast<std::size_t>(n));
        }
        if (hung) ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(std::exchange(pid_, -1), &status, 0);
        if (hung) return "hung: killed after " + std::to_string(bound.count()) + " s; " + report;
        if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
        return report;
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
};

inline std::string reportWithin(std::chrono::seconds bound,
                                const std::function<std::string()>& work) {
    return ChildRun(work).reportWithin(bound);
}

}  // namespace testsupport
