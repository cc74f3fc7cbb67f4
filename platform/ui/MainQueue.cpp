#include "ui/MainQueue.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::ui {

namespace {

// The call travels inside its own event, which Qt hands to the GUI thread under its queue lock.
class CallEvent final : public QEvent {
public:
    static QEvent::Type eventType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    explicit CallEvent(std::function<void()> fn) : QEvent(eventType()), fn_(std::move(fn)) {}
    void run() { fn_(); }

private:
    std::function<void()> fn_;
};

// Receives the calls on the GUI thread.
class CallReceiver final : public QObject {
public:
    bool event(QEvent* event) override {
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

void post(QCoreApplication* app, std::function<void()> fn) {
    QObject* target = receiver(app);
    QCoreApplication::postEvent(target, new CallEvent(std::move(fn)));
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
