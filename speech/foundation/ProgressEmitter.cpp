/*
 * Turns one task's progress into a ProgressStream session: ensureSession opens it and sends 0,
 * report forwards clamped values, and finishSession or failSession closes it. All state sits
 * behind one mutex.
 */
#include "sonaveil/foundation/ProgressEmitter.hpp"

#include <algorithm>
#include <cmath>

namespace sonaveil {

std::shared_ptr<ProgressStream> ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    // Repeated calls return the open stream, so only the first call sends the initial 0.
    if (stream_) return stream_;
    stream_ = std::make_shared<ProgressStream>();
    isActive_ = true;
    stream_->send(0.0);
    return stream_;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !stream_) return;
    // NaN carries no progress; keep the stream within [0, 1].
    if (std::isnan(progress)) return;
    // Out-of-range values are clamped, so 1.3 is sent as 1.0 and -0.2 as 0.0.
    stream_->send(std::clamp(progress, 0.0, 1.0));
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (stream_) {
        stream_->send(1.0);
        stream_->finish();
    }
    stream_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (stream_) stream_->fail(std::move(error));
    stream_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mutex_);
    return isActive_;
}

}  // namespace sonaveil
