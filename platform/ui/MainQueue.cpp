#include "ui/MainQueue.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "ui/HandOff.hpp"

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
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace platform::ui {

namespace detail {

#if defined(PARLOWEN_THREAD_SANITIZER)
namespace {
char handOffMark;
}
#endif

void announceHandOff() {
#if defined(PARLOWEN_THREAD_SANITIZER)
    __tsan_release(&handOffMark);
#endif
}

void receiveHandOff() {
#if defined(PARLOWEN_THREAD_SANITIZER)
    __tsan_acquire(&handOffMark);
#endif
}

}  // namespace detail

namespace {

// The call travels inside its own event, built completely before it is announced and posted, so
// nothing of it is written after the hand-off (a functor given to QMetaObject::invokeMethod is
// copied into Qt's slot object after any mark we could set).
class CallEvent final : public QEvent {
public:
    static QEvent::Type eventType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    explicit CallEvent(std::function<void()> fn) : QEvent(eventType()), fn_(std::move(fn)) {}
    // Qt also deletes events it never delivered (the application ends first): the call's
    // captures are then released here, again after the hand-off.
    ~CallEvent() override { detail::receiveHandOff(); }

    void run() { fn_(); }

private:
    std::function<void()> fn_;
};

// Receives the calls on the GUI thread.
class CallReceiver final : public QObject {
public:
    bool event(QEvent* event) override {
        // Before anything of the event is read: even its type was written by the sender.
        detail::receiveHandOff();
        if (event->type() != CallEvent::eventType()) return QObject::event(event);
        static_cast<CallEvent*>(event)->run();
        return true;
    }
};

// One receiver for the process, living on the application's thread. Made on first use, which
// may be on a worker: it is then pushed to the GUI thread before anything is posted to it.
QObject* receiver(QCoreApplication* app) {
    static std::mutex mutex;
    static CallReceiver* made = nullptr;
    std::lock_guard lock(mutex);
    if (made == nullptr) {
        made = new CallReceiver;
        if (made->thread() != app->thread()) made->moveToThread(app->thread());
    }
    return made;
}

// The event itself is read on the GUI thread before our receiver can mark the hand-off: Qt and
// every application-wide event filter look at it first. It is written only here, before Qt
// takes it under its queue lock, so its construction is left out of the sanitizer's record
// (the sanitizer cannot see that lock); what the call carries is covered by the hand-off mark.
CallEvent* makeEvent(std::function<void()> fn) {
#if defined(PARLOWEN_THREAD_SANITIZER)
    __tsan_ignore_thread_begin();
#endif
    auto* event = new CallEvent(std::move(fn));
#if defined(PARLOWEN_THREAD_SANITIZER)
    __tsan_ignore_thread_end();
#endif
    return event;
}

void post(QCoreApplication* app, std::function<void()> fn) {
    QObject* target = receiver(app);
    CallEvent* event = makeEvent(std::move(fn));
    detail::announceHandOff();
    QCoreApplication::postEvent(target, event);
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
    post(app, std::move(fn));
}

void MainQueue::sync(const std::function<void()>& fn) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr || isMainThread()) {
        fn();
        return;
    }
    // The caller wakes when the call's event is gone: after the call ran, or if Qt drops the
    // event undelivered, so it never waits on a call that will not come.
    struct Finished {
        std::mutex mutex;
        std::condition_variable signal;
        bool done = false;
    } finished;
    struct Signaller {
        Finished* finished;
        ~Signaller() {
            std::lock_guard lock(finished->mutex);
            finished->done = true;
            finished->signal.notify_one();
        }
    };
    auto signaller = std::make_shared<Signaller>(&finished);
    post(app, [&fn, signaller] { fn(); });
    signaller.reset();
    std::unique_lock lock(finished.mutex);
    finished.signal.wait(lock, [&] { return finished.done; });
}

}  // namespace platform::ui
