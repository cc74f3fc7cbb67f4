// A test that runs threads starts a child program with runToEnd (tests/app/ReadyProcess.hpp) and
// then starts another thread. The sanitizer must still take this process for itself: a start
// that it mistakes for a fork of this threaded process (QProcess's vfork-like clone) makes it
// ignore this thread's synchronisation from then on, and end the process at its next thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ReadyProcess.hpp"

int main() {
    std::atomic<bool> stop{false};
    std::thread running([&stop] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    const auto child = parlowen::testing::runToEnd({"/bin/sh", "-c", "echo child"}, {},
                                                   std::chrono::seconds(120));
    std::thread after([] {});
    after.join();
    stop = true;
    running.join();
    if (!child.ended || child.exitCode != 0 || child.output != "child\n") {
        std::fprintf(stderr, "the child program did not run as asked\n");
        return 1;
    }
    std::printf("a thread started after the child program\n");
    return 0;
}
