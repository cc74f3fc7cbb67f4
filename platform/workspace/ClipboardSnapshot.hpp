#pragma once
// The general clipboard's whole contents, every format of it, taken to be put back later;
// and a count of its changes.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform::workspace {

class ClipboardSnapshot {
  public:
    // What the clipboard holds now (nothing when it is empty).
    static ClipboardSnapshot take();

    // Puts the contents back in every format; an empty snapshot leaves the clipboard empty.
    void restore() const;

    bool isEmpty() const { return formats_.empty(); }
    const std::vector<std::pair<QString, QByteArray>>& formats() const { return formats_; }

  private:
    std::vector<std::pair<QString, QByteArray>> formats_;
};

// Raised each time the clipboard's owner or contents change, ours or another application's.
// Counting starts with the first call; events are seen while the Qt event loop runs.
std::uint64_t clipboardChangeCount();

}  // namespace platform::workspace
