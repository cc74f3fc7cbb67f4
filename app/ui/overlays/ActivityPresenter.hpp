#pragma once
// What the text action shows while it works: the recording overlay with its bars at rest, and
// the red dot on the field when its frame is known. GUI thread only.
#include <memory>

#include "textaction/ActivityPresenting.hpp"

namespace parlowen {

class FieldIndicatorOverlay;
class NotchOverlayManager;

class ActivityPresenter final : public ActivityPresenting {
  public:
    ActivityPresenter(std::shared_ptr<NotchOverlayManager> notch,
                      std::shared_ptr<FieldIndicatorOverlay> dot);

    void show(const std::optional<FieldFrame>& frame) override;
    void hide() override;

  private:
    std::shared_ptr<NotchOverlayManager> notch_;
    std::shared_ptr<FieldIndicatorOverlay> dot_;
};

}  // namespace parlowen
