#pragma once
// What the active model manager and the launch need of the Parakeet engine beyond the common
// engine interface.
#include <string>

#include "dictation/TranscriptionEngine.hpp"

namespace parlowen {

class ParakeetEngineControl : public TranscriptionEngine {
  public:
    // Whether the complete model set of `version` ("v2", "v3") is in its default folder.
    // Looks only; downloads and deletes nothing.
    virtual bool isModelDownloaded(const std::string& version) const = 0;
};

}  // namespace parlowen
