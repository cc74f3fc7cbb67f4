#pragma once

#include <exception>
#include <memory>
#include <mutex>

#include "sonaveil/foundation/Channel.hpp"

namespace sonaveil {

using ProgressStream = Channel<double>;

// Publishes the progress of one running operation as a stream of fractions from 0.0 to 1.0.
// All operations are serialised on the emitter and may be called from any thread.
class ProgressEmitter {
  public:
    // The open stream, opening one (which starts with 0.0) if none is open.
    std::shared_ptr<ProgressStream> ensureSession();
    // Sends the value clamped to [0, 1] to the open stream; dropped when none is open.
    void report(double progress);
    // Sends 1.0 and ends the open stream; does nothing when none is active.
    void finishSession();
    // Ends the open stream with the error.
    void failSession(std::exception_ptr error);

    bool isActive() const;

  private:
    // Guards the fields below. The stream's own lock is taken while holding it; the stream calls
    // nothing back, so the order cannot invert.
    mutable std::mutex mutex_;
    std::shared_ptr<ProgressStream> stream_;
    bool isActive_ = false;
};

}  // namespace sonaveil
