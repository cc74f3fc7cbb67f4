#pragma once
// The package's files as the compiler reads them (Manifest.json, the root model, blob files),
// only those that lie beneath the package, and the compiled folder it writes: a scratch folder
// removed unless the compile succeeded, new files only, weight files copied in the kernel.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ml/detail/CompileSupport.hpp"

namespace platform::ml::detail::package_compiler {

// A folder of this compile, removed with everything in it unless the compile succeeded.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& stem);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path release() { return std::exchange(path_, {}); }

  private:
    std::filesystem::path path_;
};

// A new file (never one already there), closed on every path.
class NewFile {
  public:
    explicit NewFile(const std::filesystem::path& path);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    int descriptor() const { return fd_; }
    void write(std::string_view bytes);
    void close();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// An open file of the package, a regular one.
class PackageFile {
  public:
    PackageFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~PackageFile();
    PackageFile(PackageFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    PackageFile& operator=(PackageFile&&) = delete;
    int descriptor() const { return fd_; }
    // The size when the file was opened.
    std::uint64_t size() const { return size_; }

  private:
    int fd_;
    std::uint64_t size_;
};

// The package folder, opened once. Every file beneath it is reached from its descriptor one
// path component at a time, and a symbolic link on the way is refused rather than followed:
// what the compiler reads and copies lies beneath the package, whatever the links in it
// point at. Paths are relative to the package, components separated by '/'.
class PackageFolder {
  public:
    explicit PackageFolder(const std::filesystem::path& package);
    ~PackageFolder();
    PackageFolder(const PackageFolder&) = delete;
    PackageFolder& operator=(const PackageFolder&) = delete;

    // Whether anything is at the path (false when a component is missing or not a folder); a
    // link on the way, or at the path, is refused.
    bool has(const std::string& relative) const;
    // The regular file at the path; name is what refusals call it.
    PackageFile open(const std::string& relative, const std::string& name) const;
    // The same, or none when nothing is at the path.
    std::optional<PackageFile> openIfThere(const std::string& relative,
                                           const std::string& name) const;

  private:
    // The folder holding the path's last component, and that component; refuses a link on
    // the way. No folder (-1) when a component is missing or not a folder.
    int parentOf(const std::string& relative, std::string& last) const;

    int fd_ = -1;
};

// The whole of a small file, charged to the budget.
std::string readAll(const PackageFile& file, const std::string& name, Budget& budget);
// Copies the whole file in the kernel (no pass through this process's memory).
void copyFile(const PackageFile& from, const std::filesystem::path& to, const std::string& name);

struct Manifest {
    std::string rootPath;                    // relative to the package: Data/...
    std::optional<std::string> weightsPath;  // the weights item, relative to the package
};

Manifest readManifest(const PackageFolder& package, Budget& budget);

// A blob file named in the program, relative to the compiled folder; refuses one outside it or
// in the place of the compiled model's own files.
std::filesystem::path blobPath(const std::string& fileName);

}  // namespace platform::ml::detail::package_compiler
