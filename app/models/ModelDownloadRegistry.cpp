/*
 * Shares one background transfer per key among any number of callers on the GUI thread. The first
 * join for a key creates an Entry and starts its work on the pool, and later joins only add an
 * observer. Progress reported from the worker is posted to the main queue and passed to every
 * observer still present. The end is handled on the GUI thread: the entry is erased and each
 * observer's onEnd runs. Tickets remove their observer, and a cancel by the last one requests a
 * stop. The shared alive_ flag lets late callbacks tell that the registry is gone.
 */
#include "models/ModelDownloadRegistry.hpp"

#include <QThreadPool>

#include <exception>
#include <utility>

#include "threads/Background.hpp"
#include "ui/MainQueue.hpp"

namespace parlowen {

struct ModelDownloadRegistry::Entry {
    Work work;
    std::stop_source stop;
    std::map<std::uint64_t, Observer> observers;
    std::optional<double> lastProgress;
};

ModelDownloadRegistry::~ModelDownloadRegistry() {
    *alive_ = false;
    // Stops every running transfer; their completions then find alive expired and touch nothing.
    for (auto& [key, entry] : entries_) entry->stop.request_stop();
}

ModelDownloadRegistry& ModelDownloadRegistry::shared() {
    static ModelDownloadRegistry* registry = new ModelDownloadRegistry();
    return *registry;
}

std::unique_ptr<ModelDownloadRegistry::Ticket> ModelDownloadRegistry::join(const std::string& key,
                                                                           Work work,
                                                                           Observer observer) {
    // Ids are unique across all keys and start at 1, so a Ticket's id names exactly one observer.
    const std::uint64_t id = nextId_++;
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        auto entry = std::make_shared<Entry>();
        entry->work = std::move(work);
        entry->observers.emplace(id, std::move(observer));
        entries_.emplace(key, entry);
        start(key, entry);
    } else {
        const auto& entry = found->second;
        // A late joiner hears the last fraction before it is stored, so it does not wait for the
        // next report.
        if (entry->lastProgress && observer.onProgress) observer.onProgress(*entry->lastProgress);
        entry->observers.emplace(id, std::move(observer));
    }
    return std::unique_ptr<Ticket>(new Ticket(this, key, id));
}

void ModelDownloadRegistry::start(const std::string& key, const std::shared_ptr<Entry>& entry) {
    std::weak_ptr<Entry> weak = entry;
    std::weak_ptr<bool> alive = alive_;
    const Progress progress = [this, key, weak, alive](double fraction) {
        platform::ui::MainQueue::async([this, key, weak, alive, fraction] {
            auto entry = weak.lock();
            if (alive.expired() || !entry) return;
            entry->lastProgress = fraction;
            // Iterates a copy, because a callback may leave and erase from the map; the count
            // check skips observers removed meanwhile.
            auto observers = entry->observers;
            for (auto& [id, observer] : observers) {
                if (observer.onProgress && entry->observers.count(id))
                    observer.onProgress(fraction);
            }
        });
    };
    runInBackground<void>(
        [work = entry->work, progress, stop = entry->stop.get_token()] { work(progress, stop); },
        [this, key, entry, alive](Outcome<void> outcome) {
            // The entry is captured strongly here, so it outlives the erase in finish while its
            // observers are called.
            if (alive.expired()) return;
            finish(key, entry, outcome.ok() ? std::exception_ptr() : outcome.error());
        },
        BackgroundPriority::userInitiated);
}

void ModelDownloadRegistry::finish(const std::string& key, const std::shared_ptr<Entry>& entry,
                                   const std::exception_ptr& error) {
    // A transfer stopped because everyone had withdrawn, joined again meanwhile: fetch anew
    // for those who wait now.
    if (entry->stop.stop_requested() && !entry->observers.empty()) {
        // A stop_source cannot be reset once stopped, so the restart needs a new one; the stale
        // fraction is dropped too.
        entry->stop = std::stop_source();
        entry->lastProgress.reset();
        start(key, entry);
        return;
    }
    // Erased before onEnd, so an onEnd that joins the same key again starts a fresh transfer.
    entries_.erase(key);
    for (auto& [id, observer] : entry->observers) {
        if (observer.onEnd) observer.onEnd(error);
    }
}

void ModelDownloadRegistry::leave(const std::string& key, std::uint64_t id, bool withdraw) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    auto& entry = *found->second;
    // An id already gone gives 0, as when cancel() is followed by the Ticket's destructor.
    if (entry.observers.erase(id) == 0) return;
    // Only cancel() passes withdraw, so a dropped Ticket never stops the transfer.
    if (withdraw && entry.observers.empty()) entry.stop.request_stop();
}

ModelDownloadRegistry::Ticket::~Ticket() { registry_->leave(key_, id_, false); }

void ModelDownloadRegistry::Ticket::cancel() { registry_->leave(key_, id_, true); }

}  // namespace parlowen
