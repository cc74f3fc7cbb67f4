#pragma once
// The peak resident memory a piece of work adds, measured in a child process (so that what the
// benchmark already holds, and what the work leaves behind, counts for nothing).
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace bench_support {

inline long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) != 0) continue;
        const char* first = line.c_str() + std::strlen(field);
        const char* last = line.c_str() + line.size();
        while (first != last && (*first == ' ' || *first == '\t')) ++first;
        long kib = 0;
        std::from_chars(first, last, kib);
        return kib;
    }
    return 0;
}

// In MB; -1 when the child could not be made.
inline double peakMegabytes(const std::function<void()>& work) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak from here
        const long before = statusKiB("VmRSS:");
        work();
        const double mb = static_cast<double>(statusKiB("VmHWM:") - before) / 1024.0;
        (void)!::write(pipeFds[1], &mb, sizeof mb);
        std::_Exit(0);
    }
    ::close(pipeFds[1]);
    double mb = -1;
    (void)!::read(pipeFds[0], &mb, sizeof mb);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return mb;
}

}  // namespace bench_support
