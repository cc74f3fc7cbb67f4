#pragma once
// Compact content of the recording overlay, trailing side: the leading dot half a beat later.
#include "NotchCompactLeadingView.hpp"

namespace parlowen {

class NotchCompactTrailingView : public NotchCompactLeadingView {
    Q_OBJECT

  public:
    explicit NotchCompactTrailingView(QWidget* parent = nullptr)
        : NotchCompactLeadingView(parent, 1.5) {}
};

}  // namespace parlowen
