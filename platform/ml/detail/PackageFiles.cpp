#include "ml/detail/PackageFiles.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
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

platform::files::RegularFile openRegular(const fs::path& path, const std::string& shown) {
    try {
        return platform::files::RegularFile(path);
    } catch (const std::system_error& e) {
        if (e.code() == platform::files::FileError::notRegularFile) {
            refuse(shown + " is not a regular file");
        }
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) refuse(shown + " is missing");
        refuse("cannot read " + shown + ": " + e.code().message());
    }
}

std::string readSmall(const fs::path& path, const std::string& shown, Budget& budget) {
    platform::files::RegularFile file = openRegular(path, shown);
    budget.charge(file.size());
    try {
        std::string bytes = file.readAll();
        if (bytes.size() != file.size()) refuse(shown + " changed while it was read");
        return bytes;
    } catch (const std::system_error& e) {
        refuse("cannot read " + shown + ": " + e.code().message());
    }
}

void copyFile(platform::files::RegularFile& from, const fs::path& to, const std::string& shown) {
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
        if (n < 0) refuse("cannot copy " + shown + ": " + std::strerror(errno));
        if (n == 0) refuse(shown + " became shorter while it was copied");
        left -= static_cast<std::uint64_t>(n);
    }
    out.close();
}

constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

fs::path inside(const fs::path& data, const std::string& relative, const std::string& what) {
    const fs::path p = fs::path(relative).lexically_normal();
    if (relative.empty() || p.is_absolute() || p.empty() || *p.begin() == "..") {
        refuse("the manifest's " + what + " path '" + relative + "' leaves the package");
    }
    return data / p;
}

Manifest readManifest(const fs::path& package, Budget& budget) {
    const fs::path file = package / "Manifest.json";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) refuse("the package has no Manifest.json");
    {
        platform::files::RegularFile probe = openRegular(file, "Manifest.json");
        if (probe.size() > kMaxManifestBytes) {
            refuse("Manifest.json is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
        }
    }
    nlohmann::json doc;
    try {
        doc = platform::json::parse(readSmall(file, "Manifest.json", budget), 16);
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
        if (!ok || p != end) refuse("Manifest.json has the malformed version '" + *version + "'");
        if (parts[0] > 1 || (parts[0] == 1 && (parts[1] > 0 || parts[2] > 0))) {
            refuse("Manifest.json has version " + *version +
                   ", newer than 1.0.0, the newest this compiler reads");
        }
    }
    auto items = doc.find("itemInfoEntries");
    if (items == doc.end() || !items->is_object()) refuse("Manifest.json has no itemInfoEntries");
    const std::string* root = stringField(doc, "rootModelIdentifier");
    if (!root) refuse("Manifest.json has no rootModelIdentifier");

    const fs::path data = package / "Data";
    Manifest manifest;
    bool haveRoot = false;
    std::string rootAuthor;
    for (const auto& [id, item] : items->items()) {
        if (!item.is_object()) refuse("manifest item " + id + " is not an object");
        const char* keys[] = {"path", "name", "author", "description"};
        for (const char* key : keys) {
            if (!stringField(item, key)) refuse("manifest item " + id + " has no " + key);
        }
        const std::string& path = *stringField(item, "path");
        const fs::path where = inside(data, path, "item " + id);
        if (!fs::exists(where, ec)) {
            refuse("the manifest names Data/" + path + ", which the package lacks");
        }
        if (id == *root) {
            manifest.rootPath = path;
            rootAuthor = *stringField(item, "author");
            haveRoot = true;
        }
    }
    if (!haveRoot) refuse("the manifest's root model item " + *root + " is not among its items");
    // The weights item of the tool that wrote the root model, else any weights item.
    for (const auto& [id, item] : items->items()) {
        if (*stringField(item, "name") != "weights") continue;
        if (!manifest.weightsPath || *stringField(item, "author") == rootAuthor) {
            manifest.weightsPath = *stringField(item, "path");
        }
    }
    return manifest;
}

fs::path blobPath(const std::string& fileName) {
    static const std::string prefix = "@model_path/";
    if (fileName.rfind(prefix, 0) != 0) {
        refuse("the program reads weights from " + fileName + ", outside the model");
    }
    const fs::path relative = fs::path(fileName.substr(prefix.size())).lexically_normal();
    if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." ||
        !relative.has_filename()) {
        refuse("the program reads weights from " + fileName + ", outside the model");
    }
    return relative;
}

}  // namespace platform::ml::detail::package_compiler
