#pragma once
// The engines by kind; filled once by the service container.
#include <map>
#include <memory>

#include "dictation/TranscriptionEngine.hpp"

namespace parlowen {

class EngineSelector {
  public:
    using Registry = std::map<TranscriptionEngineKind, std::shared_ptr<TranscriptionEngine>>;

    explicit EngineSelector(Registry registry) : registry_(std::move(registry)) {}

    // The registered engine, or null when the kind has none.
    std::shared_ptr<TranscriptionEngine> engine(TranscriptionEngineKind kind) const {
        const auto it = registry_.find(kind);
        return it == registry_.end() ? nullptr : it->second;
    }

  private:
    const Registry registry_;
};

}  // namespace parlowen
