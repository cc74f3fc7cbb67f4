/*
 * Logs named, timed intervals at debug level through an AppLogger. beginInterval takes a
 * process-wide id, logs "Begin name #id" and returns an Interval that holds a copy of the logger
 * and its start time. end() logs the elapsed milliseconds and then empties the logger, so a second
 * end() or a moved-from interval logs nothing.
 */
#include "sonaveil/foundation/Signposter.hpp"

#include <atomic>

#include "foundation/NumberText.hpp"

namespace sonaveil {
namespace {

// Interval ids tell apart intervals of one name that overlap (runs on several threads).
std::atomic<std::uint64_t> nextIntervalId{1};

}  // namespace

Signposter::Signposter(std::string subsystem, std::string category)
    : logger_(std::move(subsystem), std::move(category)) {}

Signposter Signposter::diarization() {
    return Signposter("com.sonaveil.diarization", pointsOfInterest);
}

Signposter::Interval::Interval(AppLogger logger, std::string name, std::uint64_t id)
    : logger_(std::move(logger)), name_(std::move(name)), id_(id), start_(std::chrono::steady_clock::now()) {}

// Resetting the source's logger makes the moved-from interval inert, so each id gets at most one
// End line.
Signposter::Interval::Interval(Interval&& other) noexcept
    : logger_(std::move(other.logger_)), name_(std::move(other.name_)), id_(other.id_),
      start_(other.start_) {
    other.logger_.reset();
}

void Signposter::Interval::end() {
    if (!logger_) return;
    // steady_clock is used so that wall-clock changes cannot distort the duration. For example,
    // 1.5 ms is printed as "1.500 ms".
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start_;
    logger_->debug("End " + name_ + " #" + std::to_string(id_) + " after " +
                   detail::fixed(took.count(), 3) + " ms");
    logger_.reset();
}

Signposter::Interval Signposter::beginInterval(std::string name) const {
    // Relaxed ordering is enough because only uniqueness matters. Ids start at 1.
    const std::uint64_t id = nextIntervalId.fetch_add(1, std::memory_order_relaxed);
    logger_.debug("Begin " + name + " #" + std::to_string(id));
    return Interval(logger_, std::move(name), id);
}

}  // namespace sonaveil
