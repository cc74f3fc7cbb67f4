#pragma once
// How much of a file mapping is in memory: tests show that a large file is used in place, not
// read whole.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <span>
#include <vector>

namespace testsupport {

// Pages of the view that are resident (0 when the kernel cannot tell).
inline std::size_t residentPages(std::span<const std::byte> view) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> flags((view.size() + page - 1) / page);
    if (::mincore(const_cast<std::byte*>(view.data()), view.size(), flags.data()) != 0) return 0;
    std::size_t resident = 0;
    for (const unsigned char f : flags) resident += f & 1;
    return resident;
}

}  // namespace testsupport
