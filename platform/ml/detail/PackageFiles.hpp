#pragma once
// The package's files as the compiler reads them (Manifest.json, the root model, blob files)
// and the compiled folder it writes: a scratch folder removed unless the compile succeeded,
// new files only, weight files copied in the kernel.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "files/RegularFile.hpp"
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

platform::files::RegularFile openRegular(const std::filesystem::path& path,
                                         const std::string& shown);
std::string readSmall(const std::filesystem::path& path, const std::string& shown, Budget& budget);
// Copies the whole file in the kernel (no pass through this process's memory).
void copyFile(platform::files::RegularFile& from, const std::filesystem::path& to,
              const std::string& shown);

struct Manifest {
    std::string rootPath;                    // relative to Data/
    std::optional<std::string> weightsPath;  // the weights item, relative to Data/
};

// A path of an item, which must stay inside Data/.
std::filesystem::path inside(const std::filesystem::path& data, const std::string& relative,
                             const std::string& what);
Manifest readManifest(const std::filesystem::path& package, Budget& budget);

// A blob file named in the program, relative to the compiled folder.
std::filesystem::path blobPath(const std::string& fileName);

}  // namespace platform::ml::detail::package_compiler
