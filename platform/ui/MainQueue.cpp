#include "ui/MainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#if defined(__SANITIZE_THREAD__)
#define PARLOWEN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PARLOWEN_THREAD_SANITIZER 1
#endif
#endif

#if defined(PARLOWEN_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace platform::ui {

namespace {

// Qt hands a queued call to the GUI thread under its own lock, which the thread sanitizer
// cannot see (Qt is not built with it). Say so explicitly, so what one side wrote before the
// hand-off counts as seen by the other, as it is. No effect in other builds.
#if defined(PARLOWEN_THREAD_SANITIZER)
char handOff;
#endif

void beforeHandOff() {
#if defined(PARLOWEN_THREAD_SANITIZER)
    __tsan_release(&handOff);
#endif
}

void afterHandOff() {
#if defined(PARLOWEN_THREAD_SANITIZER)
    __tsan_acquire(&handOff);
#endif
}

}  // namespace

bool MainQueue::isMainThread() {
    auto* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

void MainQueue::async(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        fn();
        return;
    }
    beforeHandOff();
    QMetaObject::invokeMethod(
        app,
        [fn = std::move(fn)] {
            afterHandOff();
            fn();
        },
        Qt::QueuedConnection);
}

void MainQueue::sync(const std::function<void()>& fn) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr || isMainThread()) {
        fn();
        return;
    }
    beforeHandOff();
    QMetaObject::invokeMethod(
        app,
        [&fn] {
            afterHandOff();
            fn();
            beforeHandOff();
        },
        Qt::BlockingQueuedConnection);
    afterHandOff();
}

}  // namespace platform::ui
