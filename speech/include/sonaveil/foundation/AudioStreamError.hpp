/*
 * Defines the error that AudioStream's constructor throws for bad settings, keeping a Kind and
 * building the message text from it.
 */
#pragma once

#include <stdexcept>

namespace sonaveil {

// Invalid AudioStream settings; what() names the case.
class AudioStreamError : public std::runtime_error {
  public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

    // The base class is built before kind_ is set, so name() is static and takes the kind as its
    // argument.
    explicit AudioStreamError(Kind kind) : std::runtime_error(name(kind)), kind_(kind) {}

    Kind kind() const { return kind_; }

  private:
    static const char* name(Kind kind) {
        switch (kind) {
            case Kind::bufferTooSmall:
                return "bufferTooSmall";
            case Kind::invalidChunkSkip:
                return "invalidChunkSkip";
            case Kind::invalidChunkDuration:
                return "invalidChunkDuration";
        }
        // Reached only for a value outside the three enumerators, such as one cast from an
        // integer, because every named case returns inside the switch.
        return "";
    }

    Kind kind_;
};

}  // namespace sonaveil
