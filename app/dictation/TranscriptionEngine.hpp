#pragma once
// What the application knows of a recognition engine. Engines are used on the GUI thread;
// their asynchronous operations run elsewhere and complete on the GUI thread.
#include <optional>
#include <string>
#include <vector>

#include "models/TranscriptionEngineKind.hpp"
#include "threads/Outcome.hpp"

namespace parlowen {

class TranscriptionEngine {
  public:
    virtual ~TranscriptionEngine() = default;

    virtual TranscriptionEngineKind kind() const = 0;
    // True when the engine can transcribe now.
    virtual bool isModelLoaded() const = 0;
    // The model name saved with the engine's transcripts.
    virtual std::optional<std::string> modelName() const = 0;
    // `name` names what to load (for Parakeet, the model version).
    virtual void loadModel(const std::string& name, Completion<void> done) = 0;
    virtual void unloadModel() = 0;
    // 16 kHz mono samples to the transcript text.
    virtual void transcribe(std::vector<float> samples, Completion<std::string> done) = 0;
};

}  // namespace parlowen
