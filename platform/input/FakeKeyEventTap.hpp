#pragma once
// Test double for the key listener: tests set the trust answers and feed events by hand.
#include <vector>

#include "input/KeyEventTap.hpp"

namespace platform::input {

class FakeKeyEventTap final : public KeyEventTap {
  public:
    bool trusted = true;
    bool probeResult = true;
    bool installSucceeds = true;
    bool reenableSucceeds = true;
    int installCount = 0;
    int removeCount = 0;
    int reenableCount = 0;
    std::vector<bool> grabRequests;

    bool isTrusted() override { return trusted; }
    bool probe() override { return probeResult; }
    bool install(Callback callback) override;
    void remove() override;
    bool isInstalled() const override { return installed_; }
    bool reenable() override;
    void setMenuKeysGrabbed(bool grabbed) override { grabRequests.push_back(grabbed); }

    // Delivers an event as the listener would; returns whether it was consumed. Events
    // reach the callback only while installed.
    bool send(const KeyEvent& event);
    // A modifier key going down or up, with the flags of the keys held after it.
    bool modifier(KeyCode code, bool down);
    bool keyDown(KeyCode code);
    void disable();

  private:
    std::uint64_t heldFlags() const;

    bool installed_ = false;
    Callback callback_;
    std::vector<KeyCode> held_;
};

}  // namespace platform::input
