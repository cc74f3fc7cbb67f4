#pragma once
// Unpacking of encoder archives.
#include <cstdint>
#include <string>

namespace quorvale::core::detail {

struct UnpackLimits {
    std::uint64_t maxBytes = 0;    // decompressed bytes of all entries together
    std::uint64_t maxEntries = 0;  // entries of the archive
};

// Unpacks every entry of the ZIP file `archive` below `destination`. Each entry must name a
// path inside the folder `topFolder` (a plain name): absolute names, "..", backslashes, links
// and other special entries are refused, so nothing is written outside destination/topFolder.
// Throws CoreError (IoError or ExtractionFailed); entries unpacked before a failure stay.
void extract_zip(const std::string& archive, const std::string& destination,
                 const std::string& topFolder, const UnpackLimits& limits);

}  // namespace quorvale::core::detail
