#pragma once
// Accessibility over AT-SPI2: the focused element is found by walking the active window of
// each application for an element in the focused state.
#include "accessibility/AccessibleElement.hpp"

namespace platform::accessibility {

class AtspiAccessibility final : public Accessibility {
  public:
    std::shared_ptr<AccessibleElement> focusedElement() override;
};

}  // namespace platform::accessibility
