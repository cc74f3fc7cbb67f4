#pragma once
// Runs core work off the GUI thread and hands its outcome back to the GUI thread.
#include <QThreadPool>

#include <functional>
#include <memory>
#include <utility>

#include "threads/Outcome.hpp"
#include "ui/MainQueue.hpp"
#include "ui/PoolTask.hpp"

namespace parlowen {

// How eagerly the shared pool takes a task when it is busy: dictation work first.
enum class BackgroundPriority { normal = 0, userInitiated = 1 };

// Runs work on the shared thread pool; then receives its outcome on the GUI thread.
template <typename T, typename Work>
void runInBackground(Work work, Completion<T> then,
                     BackgroundPriority priority = BackgroundPriority::normal) {
    // QThreadPool needs a copyable callable; the completion moves through a shared holder.
    auto shared =
        std::make_shared<std::pair<Work, Completion<T>>>(std::move(work), std::move(then));
    platform::ui::startOnPool(
        *QThreadPool::globalInstance(),
        [shared] {
            auto outcome = std::make_shared<Outcome<T>>(Outcome<T>::capture(shared->first));
            platform::ui::MainQueue::async(
                [shared, outcome] { complete(shared->second, std::move(*outcome)); });
        },
        static_cast<int>(priority));
}

}  // namespace parlowen
