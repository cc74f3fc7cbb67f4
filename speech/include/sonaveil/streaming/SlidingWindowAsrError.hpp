/*
 * An exception for the sliding-window transcriber that carries a Kind beside its
 * std::runtime_error message, so handlers can branch on kind() rather than on the text. Outside
 * code builds it only through the static factories, since the constructor is private.
 */
#pragma once
#include "sonaveil/foundation/AudioSource.hpp"

#include <stdexcept>
#include <string>

namespace sonaveil {

class SlidingWindowAsrError : public std::runtime_error {
  public:
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(const std::exception& error);
    static SlidingWindowAsrError audioConversionFailed(const std::exception& error);
    static SlidingWindowAsrError modelProcessingFailed(const std::exception& error);
    static SlidingWindowAsrError invalidConfiguration(const std::string& reason);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Kind kind() const noexcept { return kind_; }

  private:
    // Private, so each Kind comes paired with the message its factory writes.
    SlidingWindowAsrError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

}  // namespace sonaveil
