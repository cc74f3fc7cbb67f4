#include "dictation/HistoryService.hpp"

#include <QPointer>

#include <algorithm>

#include "quorvale/core/transcripts/store.hpp"
#include "threads/Background.hpp"

namespace parlowen {

using quorvale::core::Transcript;
using quorvale::core::TranscriptStore;

HistoryService::HistoryService(std::shared_ptr<TranscriptStore> store, QObject* parent,
                               PageRunner runner)
    : HistoryServiceProtocol(parent), store_(std::move(store)), runner_(std::move(runner)) {
    if (!runner_) {
        runner_ = [](std::function<void()> work, std::function<void()> then) {
            runInBackground<void>(std::move(work),
                                  [then = std::move(then)](Outcome<void>) { then(); });
        };
    }
}

void HistoryService::loadHistory(std::int32_t offset, Completion<void> done) {
    loadPage(
        offset,
        [offset](TranscriptStore& store) {
            Page page;
            page.rows = store.get_history(pageSize, offset);
            page.count = store.get_count();
            return page;
        },
        std::move(done));
}

void HistoryService::searchHistory(const std::string& query, std::int32_t offset,
                                   Completion<void> done) {
    loadPage(
        offset,
        [query, offset](TranscriptStore& store) {
            Page page;
            page.rows = store.search_history(query, pageSize, offset);
            page.count = store.search_count(query);
            return page;
        },
        std::move(done));
}

void HistoryService::loadPage(std::int32_t offset, PageQuery query, Completion<void> done) {
    const std::uint64_t request = ++newestRequest_;
    setLoading(true);
    QPointer<HistoryService> self(this);
    auto result = std::make_shared<std::optional<Outcome<Page>>>();
    runner_(
        [result, store = store_, query = std::move(query)] {
            *result = Outcome<Page>::capture([&] { return query(*store); });
        },
        [self, result, request, offset, done = std::move(done)] {
            if (!self) return;
            Outcome<Page>& outcome = **result;
            if (request != self->newestRequest_) {
                // Superseded: a newer request owns the list and the loading flag.
                complete(done, outcome.ok() ? Outcome<void>::success()
                                            : Outcome<void>::failure(outcome.error()));
                return;
            }
            if (!outcome.ok()) {
                self->setLoading(false);
                complete(done, Outcome<void>::failure(outcome.error()));
                return;
            }
            Page& page = outcome.value();
            if (offset == 0) {
                self->setHistory(std::move(page.rows));
            } else {
                self->history_.insert(self->history_.end(),
                                      std::make_move_iterator(page.rows.begin()),
                                      std::make_move_iterator(page.rows.end()));
                emit self->historyChanged();
            }
            self->setHistoryCount(page.count);
            self->setLoading(false);
            complete(done, Outcome<void>::success());
        });
}

void HistoryService::deleteTranscript(std::int64_t id, Completion<void> done) {
    QPointer<HistoryService> self(this);
    runInBackground<void>([store = store_, id] { store->delete_transcript(id); },
                          [self, id, done = std::move(done)](Outcome<void> outcome) {
                              if (!self) return;
                              if (outcome.ok()) {
                                  std::erase_if(self->history_,
                                                [id](const Transcript& t) { return t.id == id; });
                                  emit self->historyChanged();
                                  self->setHistoryCount(self->historyCount_ - 1);
                              }
                              complete(done, std::move(outcome));
                          });
}

void HistoryService::clearHistory(Completion<void> done) {
    QPointer<HistoryService> self(this);
    runInBackground<void>([store = store_] { store->clear_all(); },
                          [self, done = std::move(done)](Outcome<void> outcome) {
                              if (!self) return;
                              if (outcome.ok()) {
                                  self->setHistory({});
                                  self->setHistoryCount(0);
                              }
                              complete(done, std::move(outcome));
                          });
}

void HistoryService::saveTranscript(const std::string& text, std::optional<std::string> modelName,
                                    Completion<Transcript> done) {
    QPointer<HistoryService> self(this);
    runInBackground<Transcript>(
        [store = store_, text, modelName = std::move(modelName)] {
            return store->add_transcript(text, std::nullopt, modelName);
        },
        [self, done = std::move(done)](Outcome<Transcript> outcome) {
            if (!self) return;
            if (outcome.ok()) {
                self->history_.insert(self->history_.begin(), outcome.value());
                emit self->historyChanged();
                self->setHistoryCount(self->historyCount_ + 1);
            }
            complete(done, std::move(outcome));
        });
}

void HistoryService::setHistory(std::vector<Transcript> history) {
    history_ = std::move(history);
    emit historyChanged();
}

void HistoryService::setHistoryCount(std::int64_t count) {
    if (count == historyCount_) return;
    historyCount_ = count;
    emit historyCountChanged(count);
}

void HistoryService::setLoading(bool loading) {
    if (loading == isLoading_) return;
    isLoading_ = loading;
    emit isLoadingChanged(loading);
}

}  // namespace parlowen
