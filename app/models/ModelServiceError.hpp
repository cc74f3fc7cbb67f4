#pragma once
// Model loads that did not run to the end for a reason of the model service itself.
#include <stdexcept>
#include <string>

namespace parlowen {

class ModelServiceError : public std::runtime_error {
  public:
    enum class Kind {
        // Another load was running; this one was not started.
        loadInProgress,
        // The engine was switched or unloaded while this load ran; its model was dropped.
        superseded,
        // The name is not a downloaded model of the catalogue.
        notADownloadedModel,
    };

    ModelServiceError(Kind kind, const std::string& name)
        : std::runtime_error(text(kind, name)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

  private:
    static std::string text(Kind kind, const std::string& name) {
        switch (kind) {
            case Kind::loadInProgress:
                return "Another model load is in progress; '" + name + "' was not loaded";
            case Kind::superseded:
                return "Loading '" + name + "' was superseded by a later model change";
            case Kind::notADownloadedModel:
                return "'" + name + "' is not a downloaded model";
        }
        return name;
    }
    Kind kind_;
};

}  // namespace parlowen
