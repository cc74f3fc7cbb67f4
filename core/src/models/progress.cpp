/*
 * Builds the progress reports for each phase of a model download. A downloading report turns byte
 * counts into a percent and a message in megabytes of 1,000,000 bytes, while the extracting and
 * verifying reports always show 100 percent with no byte counts.
 */
#include <fmt/format.h>

#include "quorvale/core/types.hpp"

namespace quorvale::core {

DownloadProgress DownloadProgress::downloading(std::uint64_t downloaded, std::uint64_t total) {
    // Single precision throughout, as the reports have always been computed.
    const auto d = static_cast<float>(downloaded);
    const auto t = static_cast<float>(total);
    DownloadProgress p;
    p.downloaded_bytes = downloaded;
    p.total_bytes = total;
    // A total of 0 gives 0 percent rather than a division by zero. For example, 2,500,000 of
    // 10,000,000 bytes gives 25.0 and "2.5 MB / 10.0 MB".
    p.percent = total == 0 ? 0.0f : d / t * 100.0f;
    p.phase = "downloading";
    p.message = fmt::format("Downloading... {:.1f} MB / {:.1f} MB", d / 1000000.0f, t / 1000000.0f);
    return p;
}

DownloadProgress DownloadProgress::extracting() {
    return {0, 0, 100.0f, "extracting", "Extracting CoreML encoder..."};
}

DownloadProgress DownloadProgress::verifying() {
    return {0, 0, 100.0f, "verifying", "Verifying files..."};
}

}  // namespace quorvale::core
