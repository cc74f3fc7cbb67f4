#pragma once
// The records that cross the core interface by value, and the download progress callback
// that the application implements.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvale::core {

// One stored dictation.
struct Transcript {
    std::int64_t id = 0;
    std::string text;
    std::string created_at;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> model_name;
    std::int64_t word_count = 0;

    bool operator==(const Transcript&) const = default;
};

// A catalogue entry with its download state.
struct ModelInfoWithStatus {
    std::string file_name;
    std::string url;
    std::uint64_t size = 0;  // bytes
    std::string description;
    bool is_downloaded = false;
    // Why a file that is in the models folder does not count as downloaded (it is damaged or
    // not a model whisper.cpp can read); absent when there is no file or it is sound.
    std::optional<std::string> damage;

    bool operator==(const ModelInfoWithStatus&) const = default;
};

// One progress report of a download.
struct DownloadProgress {
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;  // 0 when the size was not announced
    float percent = 0.0f;
    std::string phase;  // "downloading", "extracting" or "verifying"
    std::string message;

    // The three kinds of report a download sends: bytes received of a file so far (total 0
    // when unknown), then the encoder being unpacked, then the end of the work.
    static DownloadProgress downloading(std::uint64_t downloaded, std::uint64_t total);
    static DownloadProgress extracting();
    static DownloadProgress verifying();

    bool operator==(const DownloadProgress&) const = default;
};

// Implemented by the application. The core calls on_progress and on_complete on the thread
// that called download_model; on_error exists for the application's own use.
class DownloadProgressCallback {
  public:
    virtual ~DownloadProgressCallback() = default;
    virtual void on_progress(DownloadProgress progress) = 0;
    virtual void on_complete(std::string model_path) = 0;
    virtual void on_error(std::string error) = 0;
};

namespace detail {
// Field-by-field hashing for the records.
inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
template <typename... Fields>
std::size_t hashFields(const Fields&... fields) {
    std::size_t seed = 0;
    (hashCombine(seed, std::hash<Fields>{}(fields)), ...);
    return seed;
}
}  // namespace detail

}  // namespace quorvale::core

template <>
struct std::hash<quorvale::core::Transcript> {
    std::size_t operator()(const quorvale::core::Transcript& t) const {
        return quorvale::core::detail::hashFields(t.id, t.text, t.created_at, t.duration_ms,
                                                  t.model_name, t.word_count);
    }
};

template <>
struct std::hash<quorvale::core::ModelInfoWithStatus> {
    std::size_t operator()(const quorvale::core::ModelInfoWithStatus& m) const {
        return quorvale::core::detail::hashFields(m.file_name, m.url, m.size, m.description,
                                                  m.is_downloaded, m.damage);
    }
};

template <>
struct std::hash<quorvale::core::DownloadProgress> {
    std::size_t operator()(const quorvale::core::DownloadProgress& p) const {
        return quorvale::core::detail::hashFields(p.downloaded_bytes, p.total_bytes, p.percent,
                                                  p.phase, p.message);
    }
};
