#include "foundation/HubFiles.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "ml/MLError.hpp"
#include "paths/Paths.hpp"
#include "sonaveil/foundation/FileError.hpp"

namespace sonaveil::hub {

namespace {

constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxPathComponents = 32;

std::system_error systemError(int error, const std::string& what) {
    return std::system_error(error, std::generic_category(), what);
}

}  // namespace

const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t components = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (++components > kMaxPathComponents) return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::filesystem::path repositoryFolderBeside(const std::filesystem::path& directory, Repo repo) {
    const std::filesystem::path named =
        directory.has_filename() ? directory : directory.parent_path();
    return named.parent_path() / folderName(repo);
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "The operation couldn't be completed.";
}

bool isDamagedCache(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FileError&) {
        return true;
    } catch (const platform::ml::MLError& e) {
        return e.kind() == platform::ml::MLError::Kind::fileMissingOrCorrupt;
    } catch (...) {
        return false;
    }
}

bool existsNoFollow(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void ensureDirectoryInside(const std::filesystem::path& root, const std::filesystem::path& relative,
                           bool replaceBlocking) {
    platform::paths::createPrivateDirectories(root);
    std::filesystem::path current = root;
    for (const auto& component : relative) {
        if (component.empty() || component == "." || component == "..") {
            throw systemError(EINVAL, "unsafe folder name below " + root.string());
        }
        current /= component;
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT) throw systemError(errno, current.string());
            if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
                throw systemError(errno, current.string());
            }
            continue;
        }
        if (S_ISDIR(info.st_mode)) continue;
        if (!replaceBlocking) throw systemError(ENOTDIR, current.string());
        logger().warning("Removing file blocking directory creation: " + current.string());
        // unlink removes a link itself, never what it points to.
        if (::unlink(current.c_str()) != 0) throw systemError(errno, current.string());
        if (::mkdir(current.c_str(), 0700) != 0) throw systemError(errno, current.string());
    }
}

TemporaryFile::TemporaryFile(const std::filesystem::path& folder) {
    std::string pattern = (folder / ".sonaveil-download-XXXXXX").string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw systemError(errno, "cannot create a temporary file in " + folder.string());
    path_ = pattern;  // mkostemp makes it private to the user (0600), as it stays
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), size_(other.size_) {
    other.fd_ = -1;
    other.path_.clear();
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

void TemporaryFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw systemError(errno, "cannot write " + path_.string());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        size_ += static_cast<std::uint64_t>(written);
    }
}

void TemporaryFile::close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    // Keep fsync's reason: a successful close would leave errno meaning "no error".
    const int syncError = ::fsync(fd) == 0 ? 0 : errno;
    const int closeError = ::close(fd) == 0 ? 0 : errno;
    if (syncError != 0 || closeError != 0)
        throw systemError(syncError != 0 ? syncError : closeError,
                          "cannot write " + path_.string());
}

void TemporaryFile::commit(const std::filesystem::path& destination) {
    close();
    struct stat info {};
    if (::lstat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        // A folder cannot be replaced in one step; it is named like a file we must store.
        std::filesystem::remove_all(destination);
    }
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
        throw systemError(errno, "cannot move the download to " + destination.string());
    }
    path_.clear();
}

std::string percentEncodePath(std::string_view path) {
    static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 && byte < 0x80) {
            out += c;
        } else if (kept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        }
    }
    return out;
}

}  // namespace sonaveil::hub
