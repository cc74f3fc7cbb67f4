/*
 * Unpacks a ZIP archive into a destination folder, refusing bad entries. extract_zip first reads
 * the central directory itself through storedNames and checks every stored name, so nothing is
 * written if any name is refused. It then walks the entries with libarchive's seekable reader on
 * the same descriptor. On that walk it checks names again, refuses links, special files and
 * encrypted entries, and copies data in chunks against the entry and byte limits. Folders are made
 * private, and files are created with mode 0600.
 */
#include "models/zip_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "models/file_io.hpp"
#include "paths/Paths.hpp"
#include "quorvale/core/error.hpp"

namespace quorvale::core::detail {

namespace {

namespace fs = std::filesystem;

// Each chunk is counted before it is written, so the bytes written never pass limits.maxBytes.
constexpr std::size_t kCopyBuffer = 8 * 1024;

// Lets the reader be freed on every exit, including the throws inside the entry loop.
struct ArchiveCloser {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};

std::string archiveError(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

// The name must stay below topFolder: no way up, no absolute name, no Windows separators
// (which other unpackers read as folder breaks), and everything lies inside the folder
// topFolder.
bool isSafeName(std::string_view name, std::string_view topFolder) {
    // With topFolder "enc", the name "enc/a.bin" passes. The name "enc" fails the length test, and
    // "encx/a" fails because the character after the prefix is not '/'. The ".." test refuses
    // "enc/../x" and also names such as "enc/a..b".
    if (name.empty() || name.front() == '/') return false;
    if (name.find('\\') != std::string_view::npos) return false;
    if (name.find("..") != std::string_view::npos) return false;
    return name.size() > topFolder.size() && name.starts_with(topFolder) &&
           name[topFolder.size()] == '/';
}

// Reads a little-endian unsigned number, so the bytes 0x34 0x12 give 0x1234.
std::uint64_t readLe(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// True only when all `size` bytes were read; a file that ends early or a failed read counts as a
// broken archive.
bool readAt(int fd, std::vector<unsigned char>& out, std::uint64_t offset, std::uint64_t size) {
    out.resize(size);
    int error = 0;
    return readFullyAt(fd, offset, out.data(), size, error) == size;
}

// The entry names exactly as the archive's central directory stores them. libarchive hands
// out names with backslashes already turned into folder breaks, and refusing such names
// needs the stored form.
std::vector<std::string> storedNames(int fd, std::uint64_t maxEntries) {
    auto broken = [](std::string_view why) {
        return CoreError::extractionFailed(fmt::format("Failed to read ZIP archive: {}", why));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw broken(osError(errno));
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    constexpr std::uint64_t kEndRecord = 22;
    // The 22-byte end record can be followed by up to 0xFFFF bytes, so only that tail is read; a
    // 100-byte file is read whole.
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, kEndRecord + 0xFFFF);
    std::vector<unsigned char> tail;
    if (tailSize < kEndRecord || !readAt(fd, tail, fileSize - tailSize, tailSize)) {
        throw broken("no end of central directory");
    }
    // The scan starts where a whole record last fits (offset 78 for a 100-byte file) and steps
    // back to 0. The check after the loop catches a scan that reached 0 without a match.
    std::uint64_t end = tailSize - kEndRecord + 1;
    do {
        --end;
    } while (end > 0 && readLe(&tail[end], 4) != 0x06054B50);
    if (readLe(&tail[end], 4) != 0x06054B50) throw broken("no end of central directory");
    std::uint64_t count = readLe(&tail[end + 10], 2);
    std::uint64_t size = readLe(&tail[end + 12], 4);
    std::uint64_t offset = readLe(&tail[end + 16], 4);
    if (count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
        // ZIP64: the real figures are in the record the locator before this one points to.
        std::vector<unsigned char> record;
        // This is the end record's absolute offset. The 20-byte locator sits just before it, and
        // its 8 bytes at offset 8 give the 56-byte ZIP64 record, whose fields at 32, 40 and 48
        // replace the three figures.
        const std::uint64_t locator = fileSize - tailSize + end;
        if (locator < 20 || !readAt(fd, record, locator - 20, 20) ||
            readLe(record.data(), 4) != 0x07064B50 ||
            !readAt(fd, record, readLe(&record[8], 8), 56) ||
            readLe(record.data(), 4) != 0x06064B50) {
            throw broken("bad ZIP64 end of central directory");
        }
        count = readLe(&record[32], 8);
        size = readLe(&record[40], 8);
        offset = readLe(&record[48], 8);
    }
    // The declared count is refused before the directory is read or any name is stored.
    if (count > maxEntries) {
        throw CoreError::extractionFailed(
            fmt::format("Invalid ZIP archive: more than {} entries", maxEntries));
    }
    std::vector<unsigned char> directory;
    if (offset > fileSize || size > fileSize - offset || !readAt(fd, directory, offset, size)) {
        throw broken("central directory out of bounds");
    }
    std::vector<std::string> names;
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each entry is 46 fixed bytes followed by name, extra and comment fields, whose lengths
        // are at offsets 28, 30 and 32. A 10-byte name with 4 extra bytes moves `at` by 60. Both
        // bounds tests keep every read inside `directory`.
        if (size - at < 46 || readLe(&directory[at], 4) != 0x02014B50) {
            throw broken("bad central directory entry");
        }
        const std::uint64_t nameLength = readLe(&directory[at + 28], 2);
        const std::uint64_t skip =
            46 + nameLength + readLe(&directory[at + 30], 2) + readLe(&directory[at + 32], 2);
        if (size - at < skip) throw broken("bad central directory entry");
        names.emplace_back(reinterpret_cast<const char*>(&directory[at + 46]), nameLength);
        at += skip;
    }
    return names;
}

}  // namespace

void extract_zip(const std::string& archivePath, const std::string& destination,
                 const std::string& topFolder, const UnpackLimits& limits) {
    Fd input(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) {
        throw CoreError::ioError(fmt::format("Failed to open ZIP file: {}", osError(errno)));
    }
    // Every stored name is checked before anything is written.
    for (const std::string& name : storedNames(input.get(), limits.maxEntries)) {
        if (!isSafeName(name, topFolder)) {
            throw CoreError::extractionFailed(fmt::format("Invalid path in ZIP: {}", name));
        }
    }

    std::unique_ptr<archive, ArchiveCloser> zip(archive_read_new());
    if (!zip) throw CoreError::extractionFailed("Failed to read ZIP archive: out of memory");
    // The seekable reader works from the central directory, as the archive's own index says.
    archive_read_support_format_zip_seekable(zip.get());
    if (archive_read_open_fd(zip.get(), input.get(), 64 * 1024) != ARCHIVE_OK) {
        throw CoreError::extractionFailed(
            fmt::format("Failed to read ZIP archive: {}", archiveError(zip.get())));
    }

    const fs::path root(destination);
    std::uint64_t unpacked = 0;
    std::uint64_t entries = 0;
    char buffer[kCopyBuffer];
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(zip.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Warnings are let through; only failed and fatal results stop the unpack.
        if (rc < ARCHIVE_WARN) {
            throw CoreError::extractionFailed(
                fmt::format("Failed to read ZIP entry: {}", archiveError(zip.get())));
        }
        // Counted again, since the entries libarchive yields are checked apart from the stored
        // count.
        if (++entries > limits.maxEntries) {
            throw CoreError::extractionFailed(
                fmt::format("Invalid ZIP archive: more than {} entries", limits.maxEntries));
        }
        if (archive_entry_is_encrypted(entry)) {
            throw CoreError::extractionFailed(
                "Failed to read ZIP entry: Password required to decrypt file");
        }
        const char* rawName = archive_entry_pathname(entry);
        if (rawName == nullptr) rawName = archive_entry_pathname_utf8(entry);
        const std::string name = rawName != nullptr ? rawName : "";
        // libarchive's name can differ from the stored one, so it is checked too, and the path
        // joined below is always one that passed.
        if (!isSafeName(name, topFolder)) {
            throw CoreError::extractionFailed(fmt::format("Invalid path in ZIP: {}", name));
        }
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr ||
            archive_entry_symlink(entry) != nullptr) {
            throw CoreError::extractionFailed(fmt::format("Link entry in ZIP: {}", name));
        }
        // name.back() is safe because isSafeName refuses empty names; a trailing '/' makes a
        // folder whatever the type says.
        const bool isFolder = name.back() == '/' || type == AE_IFDIR;
        if (!isFolder && type != AE_IFREG) {
            throw CoreError::extractionFailed(fmt::format("Special file entry in ZIP: {}", name));
        }

        // name is relative and begins with topFolder, so out lies inside destination/topFolder.
        const fs::path out = root / name;
        if (isFolder) {
            try {
                platform::paths::createPrivateDirectories(out);
            } catch (const std::system_error& e) {
                throw CoreError::ioError(
                    fmt::format("Failed to create directory: {}", e.code().message()));
            }
            continue;
        }
        if (out.has_parent_path()) {
            try {
                platform::paths::createPrivateDirectories(out.parent_path());
            } catch (const std::system_error& e) {
                throw CoreError::ioError(
                    fmt::format("Failed to create parent directory: {}", e.code().message()));
            }
        }
        // O_NOFOLLOW: the folder holds only what this archive made, and that has no links.
        Fd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0) {
            throw CoreError::ioError(fmt::format("Failed to create file: {}", osError(errno)));
        }
        for (;;) {
            const la_ssize_t n = archive_read_data(zip.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                throw CoreError::ioError(
                    fmt::format("Failed to extract file: {}", archiveError(zip.get())));
            }
            // The sum runs across all entries. With maxBytes 100, files of 60 and 50 bytes fail in
            // the second one, at 110, before that chunk is written.
            unpacked += static_cast<std::uint64_t>(n);
            // Counted as the bytes come out: the sizes an archive declares may lie.
            if (unpacked > limits.maxBytes) {
                throw CoreError::extractionFailed(fmt::format(
                    "Invalid ZIP archive: unpacks to more than {} bytes", limits.maxBytes));
            }
            if (const int error =
                    writeFully(file.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
                throw CoreError::ioError(fmt::format("Failed to extract file: {}", osError(error)));
            }
        }
        // release() keeps Fd from closing the descriptor again, and a failing close is reported as
        // an extraction error.
        if (::close(file.release()) != 0) {
            throw CoreError::ioError(fmt::format("Failed to extract file: {}", osError(errno)));
        }
    }
}

}  // namespace quorvale::core::detail
