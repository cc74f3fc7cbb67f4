#pragma once
// Why the Parakeet engine could not load or transcribe; what() is the user-readable text.
#include <exception>
#include <stdexcept>
#include <string>

namespace parlowen {

class ParakeetEngineError : public std::runtime_error {
  public:
    enum class Kind {
        modelLoadFailed,
        decoderStateAllocationFailed,
        transcriptionFailed,
        modelNotLoaded,
    };

    static ParakeetEngineError modelLoadFailed(std::exception_ptr underlying);
    static ParakeetEngineError decoderStateAllocationFailed(std::exception_ptr underlying);
    static ParakeetEngineError transcriptionFailed(std::exception_ptr underlying);
    static ParakeetEngineError modelNotLoaded();

    Kind kind() const noexcept { return kind_; }
    // The speech library's error; null for modelNotLoaded.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    // True when the model files are sound but ask for operations or formats that the model
    // runtime of this system cannot run: fetching them again would not help.
    bool unsupportedByRuntime() const noexcept { return unsupportedByRuntime_; }

  private:
    ParakeetEngineError(Kind kind, std::exception_ptr underlying);

    Kind kind_;
    std::exception_ptr underlying_;
    bool unsupportedByRuntime_;
};

}  // namespace parlowen
