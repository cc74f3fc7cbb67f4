#pragma once
// Hand-off to the GUI thread: what must run "on the main thread" is posted here.
#include <functional>

namespace platform::ui {

class MainQueue {
public:
    // Runs fn later on the GUI thread (the thread of the QCoreApplication). Safe from any
    // thread. Without an application object, fn runs at once on the calling thread, so that
    // code under test without an event loop still completes.
    static void async(std::function<void()> fn);

    // Runs fn on the GUI thread and waits for it; runs inline when already there.
    static void sync(const std::function<void()>& fn);

    static bool isMainThread();
};

}  // namespace platform::ui
