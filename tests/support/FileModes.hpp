#pragma once
// Permission bits in tests: a scoped umask, and the bits of whatever is at a path.
#include <sys/stat.h>

#include <filesystem>

namespace parlowen::testsupport {

// Sets the process's file creation mask for a scope.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

// The permission bits of the entry itself (links are not followed); 0xffff when none is there.
inline unsigned modeBits(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0xffff;
    return info.st_mode & 07777;
}

}  // namespace parlowen::testsupport
