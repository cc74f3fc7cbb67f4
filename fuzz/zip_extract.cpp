// Unpacking of encoder archives. Besides crashes, a finding is anything written outside the
// destination: a file or link beside it, a link inside it, or a change at any place an entry
// of the archive names.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "models/zip_extract.hpp"
#include "quorvale/core/error.hpp"

namespace fs = std::filesystem;

namespace {

// Records a place outside the destination together with its lstat result taken before extraction;
// an empty `before` means nothing existed there.
struct Trace {
    fs::path path;
    std::optional<struct stat> before;
};

std::optional<struct stat> lookAt(const fs::path& path) {
    struct stat st {};
    // lstat examines a link itself rather than its target. Any failure is read as "absent".
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// Two states match when both are absent, or when inode, mode, size and modification time to the
// nanosecond all agree; a place that appears or vanishes counts as changed.
bool sameState(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->st_ino == b->st_ino && a->st_mode == b->st_mode && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

bool isWithin(const fs::path& path, const fs::path& folder) {
    // Purely lexical, so no links are resolved. The folder itself gives ".", which counts as
    // within. An empty result, for example when one path is absolute and the other relative,
    // counts as outside.
    const auto rel = path.lexically_normal().lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// Every place outside the destination that an entry's name could reach.
std::vector<Trace> placesNamed(const fs::path& archivePath, const fs::path& destination) {
    std::vector<Trace> places;
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    if (archive_read_open_filename(a, archivePath.c_str(), 4096) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        // Reads at most 256 headers on its own, through libarchive with every format and filter
        // enabled, and stops at the first header that fails.
        for (int k = 0; k < 256 && archive_read_next_header(a, &entry) == ARCHIVE_OK; ++k) {
            const char* name = archive_entry_pathname(entry);
            if (!name || !*name) continue;
            const fs::path named(name);
            // Absolute names are taken as they are and relative ones are joined to the
            // destination. Normalising folds "..", so "../../x" resolves to sandbox/deep/x, which
            // lies outside.
            const fs::path place =
                (named.is_absolute() ? named : destination / named).lexically_normal();
            if (!isWithin(place, destination)) places.push_back({place, lookAt(place)});
        }
    }
    archive_read_free(a);
    return places;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path sandbox = fuzz::scratchFolder() / "zip";
    // The destination sits three levels down, so short ".." climbs still land inside the sandbox,
    // where the walk below sees them.
    const fs::path destination = sandbox / "deep" / "inside" / "destination";
    const fs::path archivePath = fuzz::scratchFolder() / "encoder.zip";
    fuzz::resetFolder(destination);
    fuzz::writeFile(archivePath, fuzz::asText(data, size));
    // Must run before extract_zip, because each trace holds the state to compare against
    // afterwards.
    const auto traces = placesNamed(archivePath, destination);

    quorvale::core::detail::UnpackLimits limits;
    // The limits are 1 MiB and 64 entries. A CoreError, whether from these limits or from a bad
    // archive, is an accepted refusal.
    limits.maxBytes = 1u << 20;
    limits.maxEntries = 64;
    try {
        quorvale::core::detail::extract_zip(archivePath.string(), destination.string(), "encoder",
                                            limits);
    } catch (const quorvale::core::CoreError&) {
    }

    for (const auto& trace : traces) {
        if (!sameState(trace.before, lookAt(trace.path))) {
            fuzz::fail("extraction changed " + trace.path.string() + ", outside the destination");
        }
    }
    std::error_code ec;
    // The error_code form ends the walk quietly on the first error instead of throwing.
    for (auto it = fs::recursive_directory_iterator(sandbox, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        if (it->is_symlink()) fuzz::fail("extraction made a link: " + path.string());
        // Only the two folders above the destination, the destination itself and what lies inside
        // it may exist in the sandbox.
        if (path != sandbox / "deep" && path != sandbox / "deep" / "inside" &&
            !isWithin(path, destination) && path != destination) {
            fuzz::fail("extraction wrote " + path.string() + ", outside the destination");
        }
    }
    return 0;
}
