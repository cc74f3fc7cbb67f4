#pragma once

// Lets a child process (a death test's) meet the memory limit of a small machine: beyond the cap,
// an allocation fails as it would with no more memory free, whatever the kernel's overcommit rules.

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace parlowen::testsupport {

// Caps this process's address space at what it maps now plus `headroom`; exits with status 3
// when the cap cannot be set.
inline void capAddressSpace(std::uint64_t headroom) {
    std::ifstream in("/proc/self/statm");
    const std::string statm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint64_t pages = 0;
    std::from_chars(statm.data(), statm.data() + statm.size(), pages);
    const rlimit cap{pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + headroom,
                     RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
}

}  // namespace parlowen::testsupport
