#pragma once
// The last step of the process, after the event loop: background work still under way ends
// while the application stands (Qt clears its application pointer before it waits for the
// pool, and work that finds no application runs its completion on the worker instead of the
// GUI thread). Outcomes posted now are dropped with the application.
#include <chrono>

namespace parlowen {

// Waits up to `limit` for the shared pool's work. Work that does not end by then (a stuck
// engine) is left: the pool's own end would wait for it forever, so the process ends here with
// `status`, after the log and the defaults are written. So does work a quit abandons (a model
// load): the statics it may still read are never destroyed under it.
void waitForBackgroundWork(int status, std::chrono::milliseconds limit);

}  // namespace parlowen
