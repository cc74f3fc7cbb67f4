#pragma once

#include <stdexcept>
#include <stop_token>

namespace sonaveil {

// Thrown by long-running work that notices its stop token was triggered.
class CancellationError : public std::runtime_error {
  public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Throws CancellationError when a stop was requested.
inline void checkCancellation(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

}  // namespace sonaveil
