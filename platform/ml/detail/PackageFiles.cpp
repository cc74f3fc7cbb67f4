#include "ml/detail/PackageFiles.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <nlohmann/json.hpp>

#include "json/JsonReader.hpp"

namespace platform::ml::detail::package_compiler {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(const std::string& stem) {
    std::string pattern = (fs::temp_directory_path() / (stem + ".mlmodelc-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        refuse("cannot make a temporary folder in " + fs::temp_directory_path().string() + ": " +
               std::strerror(errno));
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

NewFile::NewFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) refuse("cannot write " + path.string() + ": " + std::strerror(errno));
}

NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
}

void NewFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) refuse("cannot write " + path_.string() + ": " + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void NewFile::close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) refuse("cannot write " + path_.string() + ": " + std::strerror(errno));
}

PackageFile::~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
}

[[noreturn]] void refuseLink(const std::string& path) {
    refuse(shown(path) + " is a symbolic link; only what lies in the package is read");
}

PackageFolder::PackageFolder(const fs::path& package) {
    // The package itself is where the caller says, link or not; beneath it nothing is followed.
    do {
        fd_ = ::open(package.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) refuse(std::string("cannot open the package: ") + std::strerror(errno));
}

PackageFolder::~PackageFolder() {
    if (fd_ >= 0) ::close(fd_);
}

int PackageFolder::parentOf(const std::string& relative, std::string& last) const {
    if (relative.find('\0') != std::string::npos) {
        refuse("the path " + shown(relative) + " holds a NUL character");
    }
    std::vector<std::string> parts;
    for (const auto& part : fs::path(relative)) {
        if (part.empty() || part == "." || part == "/") continue;
        if (part == "..") refuse("the path " + shown(relative) + " leaves the package");
        parts.push_back(part.string());
    }
    if (parts.empty()) refuse("the path '" + shown(relative) + "' names no file");
    last = parts.back();
    parts.pop_back();
    int folder = fd_;
    std::string walked;
    for (const auto& part : parts) {
        walked += (walked.empty() ? "" : "/") + part;
        int next = -1;
        do {
            next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (next < 0 && errno == EINTR);
        const int error = errno;
        struct stat info {};
        const bool link = next < 0 &&
                          ::fstatat(folder, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(info.st_mode);
        if (folder != fd_) ::close(folder);
        if (link) refuseLink(walked);
        if (next < 0) {
            if (error == ENOENT || error == ENOTDIR) return -1;
            refuse("cannot read " + shown(walked) + ": " + std::strerror(error));
        }
        folder = next;
    }
    return folder;
}

bool PackageFolder::has(const std::string& relative) const {
    std::string last;
    const int folder = parentOf(relative, last);
    if (folder < 0) return false;
    struct stat info {};
    const bool there = ::fstatat(folder, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (folder != fd_) ::close(folder);
    if (there && S_ISLNK(info.st_mode)) refuseLink(relative);
    return there;
}

PackageFile PackageFolder::open(const std::string& relative, const std::string& name) const {
    std::optional<PackageFile> file = openIfThere(relative, name);
    if (!file) refuse(shown(name) + " is missing");
    return std::move(*file);
}

std::optional<PackageFile> PackageFolder::openIfThere(const std::string& relative,
                                                      const std::string& name) const {
    std::string last;
    const int folder = parentOf(relative, last);
    if (folder < 0) return std::nullopt;
    const struct Closed {
        int fd, own;
        ~Closed() {
            if (fd != own) ::close(fd);
        }
    } closed{folder, fd_};
    // What is there is known before it is opened: opening a device node or a FIFO can have
    // effects of its own, so anything but a regular file is refused unopened.
    struct stat there {};
    if (::fstatat(folder, last.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        refuse("cannot read " + shown(name) + ": " + std::strerror(error));
    }
    if (S_ISLNK(there.st_mode)) refuseLink(relative);
    if (!S_ISREG(there.st_mode)) refuse(shown(name) + " is not a regular file");
    // Non-blocking, so that a FIFO put in its place meanwhile is not waited on: it is refused
    // below, as not the file looked at.
    int fd = -1;
    do {
        fd = ::openat(folder, last.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) refuseLink(relative);
        if (error == ENOENT) refuse(shown(name) + " is missing");
        refuse("cannot read " + shown(name) + ": " + std::strerror(error));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_dev != there.st_dev || info.st_ino != there.st_ino) {
        ::close(fd);
        refuse(shown(name) + " was replaced while it was opened");
    }
    // Reads of a regular file never wait anyway; the flag goes so the descriptor reads plainly.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return PackageFile(fd, static_cast<std::uint64_t>(info.st_size));
}

std::string readAll(const PackageFile& file, const std::string& name, Budget& budget) {
    budget.charge(file.size());
    std::string bytes(static_cast<std::size_t>(file.size()), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.descriptor(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse("cannot read " + shown(name) + ": " + std::strerror(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    char more = 0;
    if (done != bytes.size() || ::read(file.descriptor(), &more, 1) != 0) {
        refuse(shown(name) + " changed while it was read");
    }
    return bytes;
}

void copyFile(const PackageFile& from, const fs::path& to, const std::string& name) {
    NewFile out(to);
    std::uint64_t left = from.size();
    bool inKernel = true;
    while (left > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
        ssize_t n = -1;
        if (inKernel) {
            n = ::copy_file_range(from.descriptor(), nullptr, out.descriptor(), nullptr, chunk, 0);
            // Some file systems (and older kernels) refuse it between them; sendfile copies any
            // regular file, still without a user-space buffer.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EPERM)) {
                inKernel = false;
                continue;
            }
        } else {
            n = ::sendfile(out.descriptor(), from.descriptor(), nullptr, chunk);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse("cannot copy " + shown(name) + ": " + std::strerror(errno));
        if (n == 0) refuse(shown(name) + " became shorter while it was copied");
        left -= static_cast<std::uint64_t>(n);
    }
    out.close();
}

constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// The package-relative path of an item, which must stay inside Data/.
std::string itemPath(const std::string& relative, const std::string& what) {
    if (relative.find('\0') != std::string::npos) {
        refuse("the manifest's " + shown(what) + " path '" + shown(relative) +
               "' holds a NUL character");
    }
    const fs::path p = fs::path(relative).lexically_normal();
    if (relative.empty() || p.is_absolute() || p.empty() || *p.begin() == "..") {
        refuse("the manifest's " + shown(what) + " path '" + shown(relative) +
               "' leaves the package");
    }
    return "Data/" + p.string();
}

Manifest readManifest(const PackageFolder& package, Budget& budget) {
    if (!package.has("Manifest.json")) refuse("the package has no Manifest.json");
    const PackageFile file = package.open("Manifest.json", "Manifest.json");
    if (file.size() > kMaxManifestBytes) {
        refuse("Manifest.json is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    }
    nlohmann::json doc;
    try {
        doc = platform::json::parse(readAll(file, "Manifest.json", budget), 16);
    } catch (const nlohmann::json::exception& e) {
        refuse("Manifest.json is malformed: " + std::string(e.what()));
    }
    if (!doc.is_object()) refuse("Manifest.json is not an object");

    const auto stringField = [](const nlohmann::json& obj, const char* key) -> const std::string* {
        auto it = obj.find(key);
        return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* version = stringField(doc, "fileFormatVersion");
    if (!version) refuse("Manifest.json has no fileFormatVersion");
    {
        // "major.minor.patch": three non-negative integers.
        std::uint64_t parts[3] = {};
        const char* p = version->data();
        const char* end = p + version->size();
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            if (k > 0) ok = p < end && *p++ == '.';
            const auto [next, error] = std::from_chars(p, end, parts[k]);
            ok = ok && error == std::errc() && next != p;
            p = next;
        }
        if (!ok || p != end)
            refuse("Manifest.json has the malformed version '" + shown(*version) + "'");
        if (parts[0] > 1 || (parts[0] == 1 && (parts[1] > 0 || parts[2] > 0))) {
            refuse("Manifest.json has version " + shown(*version) +
                   ", newer than 1.0.0, the newest this compiler reads");
        }
    }
    auto items = doc.find("itemInfoEntries");
    if (items == doc.end() || !items->is_object()) refuse("Manifest.json has no itemInfoEntries");
    const std::string* root = stringField(doc, "rootModelIdentifier");
    if (!root) refuse("Manifest.json has no rootModelIdentifier");

    Manifest manifest;
    bool haveRoot = false;
    std::string rootAuthor;
    for (const auto& [id, item] : items->items()) {
        if (!item.is_object()) refuse("manifest item " + shown(id) + " is not an object");
        const char* keys[] = {"path", "name", "author", "description"};
        for (const char* key : keys) {
            if (!stringField(item, key)) refuse("manifest item " + shown(id) + " has no " + key);
        }
        const std::string path = itemPath(*stringField(item, "path"), "item " + id);
        if (!package.has(path)) {
            refuse("the manifest names " + shown(path) + ", which the package lacks");
        }
        if (id == *root) {
            manifest.rootPath = path;
            rootAuthor = *stringField(item, "author");
            haveRoot = true;
        }
    }
    if (!haveRoot) {
        refuse("the manifest's root model item " + shown(*root) + " is not among its items");
    }
    // The weights item of the tool that wrote the root model, else any weights item.
    for (const auto& [id, item] : items->items()) {
        if (*stringField(item, "name") != "weights") continue;
        if (!manifest.weightsPath || *stringField(item, "author") == rootAuthor) {
            manifest.weightsPath = itemPath(*stringField(item, "path"), "weights");
        }
    }
    return manifest;
}

fs::path blobPath(const std::string& fileName) {
    static const std::string prefix = "@model_path/";
    if (fileName.rfind(prefix, 0) != 0) {
        refuse("the program reads weights from " + shown(fileName) + ", outside the model");
    }
    const fs::path relative = fs::path(fileName.substr(prefix.size())).lexically_normal();
    if (fileName.find('\0') != std::string::npos || relative.empty() || relative.is_absolute() ||
        *relative.begin() == ".." || !relative.has_filename()) {
        refuse("the program reads weights from " + shown(fileName) + ", outside the model");
    }
    // The compiled model's own files, which a copy would stand in the way of.
    const std::string first = relative.begin()->string();
    if (first == "model.mil" || first == "metadata.json" || first == "coremldata.bin") {
        refuse("the program reads weights from " + shown(fileName) +
               ", a name the compiled model keeps for its own " + first);
    }
    return relative;
}

}  // namespace platform::ml::detail::package_compiler
