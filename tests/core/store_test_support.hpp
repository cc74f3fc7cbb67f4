#pragma once
// A private temporary folder per test, removed afterwards, and raw SQL access for setting up
// rows the stores would never write themselves.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bounded_child.hpp"
#include "quorvale/core/error.hpp"

namespace testsupport {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "parlowen-core-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& relative) const { return (path_ / relative).string(); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline unsigned permissionBits(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0xffff;
    return info.st_mode & 0777;
}

// Runs SQL straight on the file, as another writer would; with `leaveTheWal`, as one that
// closes without playing its WAL into the file.
inline void rawExec(const std::string& dbPath, const std::string& sql, bool leaveTheWal = false) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    if (leaveTheWal) {
        ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Runs f, which must throw CoreError of the given kind; returns its message.
template <typename F>
std::string coreErrorMessage(F&& f, quorvale::core::CoreError::Kind kind) {
    try {
        f();
    } catch (const quorvale::core::CoreError& e) {
        EXPECT_EQ(quorvale::core::CoreError::caseName(e.kind()),
                  quorvale::core::CoreError::caseName(kind))
            << e.message();
        return e.message();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no error was raised";
    return {};
}

// A user whose permission bits bind: nobody when the tests run as root, else the tester.
inline uid_t unprivilegedUser() {
    constexpr uid_t kNobody = 65534;
    return ::geteuid() == 0 ? kNobody : ::geteuid();
}

// Runs `work` in a child process as `user` and returns what it reported: its own text, a
// CoreError's case name and message, or what else happened.
inline std::string reportAsUser(uid_t user, const std::function<std::string()>& work) {
    int pipe[2];
    if (::pipe(pipe) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(pipe[0]);
        std::string report;
        if (::getuid() != user &&
            (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
            report = "cannot drop privileges";
        } else {
            report = childReport(work);
        }
        [[maybe_unused]] const auto written = ::write(pipe[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return report;
}

// A mount namespace of the process's own, its mounts private to it: as root, or as the same
// user made root of a user namespace. An error text when that is refused.
inline std::string enterOwnMounts() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    return {};
}

// Mounts a file system of 16 MiB over `folder` in mounts of this process's own; meant for a
// child process. An error text when that is refused.
inline std::string mountSmallDisk(const std::string& folder) {
    if (const std::string refused = enterOwnMounts(); !refused.empty()) return refused;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
        return std::string("mount: ") + std::strerror(errno);
    return {};
}

// Fills the disk from `path` on, then frees `room` bytes of it again; an error text when the
// writes stop for another reason than a full disk.
inline std::string fillDisk(const std::string& path, off_t room = 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("open: ") + std::strerror(errno);
    const std::string chunk(64 << 10, 'x');
    off_t written = 0;
    for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) written += n;
    const int error = errno;
    const int truncated = room > 0 ? ::ftruncate(fd, written > room ? written - room : 0) : 0;
    ::close(fd);
    if (error != ENOSPC) return std::string("write: ") + std::strerror(error);
    return truncated == 0 ? std::string() : "ftruncate failed";
}

}  // namespace testsupport
