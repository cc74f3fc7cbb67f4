#pragma once
// The voice-activity model as the model service sees it.
#include <optional>
#include <string>

namespace parlowen {

class VadServiceProtocol {
  public:
    virtual ~VadServiceProtocol() = default;

    virtual bool isReady() const = 0;
    virtual bool isDownloading() const = 0;
    // The model path while the processor has accepted it; none before.
    virtual std::optional<std::string> vadModelPath() const = 0;
    // Hands the model to the processor once; failures are logged, not returned.
    virtual void setup() = 0;
};

}  // namespace parlowen
