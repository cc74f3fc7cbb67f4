#pragma once
// Shows that the text action is at work on a field, and stops showing it.
#include <optional>

#include "textaction/FocusedTextAccessing.hpp"

namespace parlowen {

class ActivityPresenting {
  public:
    virtual ~ActivityPresenting() = default;
    // The field's frame when it is known; both return at once.
    virtual void show(const std::optional<FieldFrame>& frame) = 0;
    virtual void hide() = 0;
};

}  // namespace parlowen
