/*
 * Queues a callable on a given Qt thread pool at a given priority, wrapped in a one-shot
 * QRunnable.
 */
#include "ui/PoolTask.hpp"

#include <QRunnable>
#include <QThreadPool>

#include <utility>

namespace platform::ui {

namespace {

class Task final : public QRunnable {
public:
    explicit Task(std::function<void()> work) : work_(std::move(work)) {}

    void run() override { work_(); }

private:
    std::function<void()> work_;
};

}  // namespace

void startOnPool(QThreadPool& pool, std::function<void()> work, int priority) {
    // Allocated with new because the pool deletes the task after run returns.
    auto* task = new Task(std::move(work));
    pool.start(task, priority);
}

}  // namespace platform::ui
