#pragma once
// Qt hands queued calls and pool tasks to another thread under its own locks, which the thread
// sanitizer cannot see (Debian's Qt is not built with it). These two calls say so explicitly:
// what a thread wrote before `announceHandOff` counts as seen by a thread after its
// `receiveHandOff`, as it is. They do nothing in other builds.

namespace platform::ui::detail {

void announceHandOff();
void receiveHandOff();

}  // namespace platform::ui::detail
