#pragma once
// A small red dot on the top-left corner of the field the text action is rewriting: a 12 × 12
// frameless window that stays above others, takes no focus and lets clicks through. Made on
// the first showing and kept. GUI thread only.
#include <QWidget>
#include <memory>
#include <optional>

#include "textaction/FocusedTextAccessing.hpp"

namespace parlowen {

class FieldIndicatorOverlay {
  public:
    static constexpr int kDiameter = 12;

    FieldIndicatorOverlay();
    ~FieldIndicatorOverlay();

    // Centres the dot on the frame's top-left corner (screen coordinates, top-left based) and
    // brings it to the front; without a frame or without a screen nothing happens.
    void show(const std::optional<FieldFrame>& frame);
    // Takes the dot off screen; the window stays for the next showing.
    void orderOut();

    // None until the first showing.
    QWidget* window() const { return window_.get(); }

  private:
    std::unique_ptr<QWidget> window_;
};

}  // namespace parlowen
