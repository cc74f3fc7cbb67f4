/*
 * Forwards the text action's show and hide to two shared overlays: show expands the notch overlay
 * and places the field dot, and hide takes both off screen.
 */
#include "ui/overlays/ActivityPresenter.hpp"

#include "ui/overlays/FieldIndicatorOverlay.hpp"
#include "ui/overlays/NotchOverlayManager.hpp"

namespace parlowen {

ActivityPresenter::ActivityPresenter(std::shared_ptr<NotchOverlayManager> notch,
                                     std::shared_ptr<FieldIndicatorOverlay> dot)
    : notch_(std::move(notch)), dot_(std::move(dot)) {}

void ActivityPresenter::show(const std::optional<FieldFrame>& frame) {
    notch_->expand();
    dot_->show(frame);
}

void ActivityPresenter::hide() {
    notch_->hide();
    dot_->orderOut();
}

}  // namespace parlowen
