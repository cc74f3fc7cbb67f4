#include "dictation/HistoryService.hpp"

#include <QPointer>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "quorvale/core/error.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "settings/UserDefaults.hpp"
#include "threads/Background.hpp"

namespace parlowen {

using quorvale::core::Transcript;
using quorvale::core::TranscriptSalvage;
using quorvale::core::TranscriptStore;
using quorvale::core::TranscriptStoreOpening;

namespace {
constexpr const char* kCategory = "History";
}

// The store, or the way to open it while it is missing. Used from the worker threads that run
// the store calls; what an opening found waits here for the GUI thread.
struct HistoryService::StoreAccess {
    // Guards the fields below; never held while the file is opened, so the GUI thread taking
    // the news never waits out a busy timeout.
    std::mutex mutex;
    std::shared_ptr<TranscriptStore> store;
    bool opened = false;
    std::optional<std::string> movedAsideTo;
    std::optional<TranscriptSalvage> salvaged;
    // Openings wait for one another, so one file is never opened (or moved aside) twice at once.
    std::mutex opening;
    StoreOpener reopen;
    // Whether the latest opening found the file locked by another program, and whether one
    // failed since the store was last announced as opened; under `mutex`.
    bool locked = false;
    bool failedBefore = false;

    std::shared_ptr<TranscriptStore> current() {
        std::lock_guard lock(mutex);
        return store;
    }

    // The store, opened first when it is missing. Throws the lock's error (or whatever else
    // the opening threw) while it cannot be opened; the next call tries again.
    std::shared_ptr<TranscriptStore> get() {
        if (auto open = current()) return open;
        std::lock_guard serial(opening);
        if (auto open = current()) return open;  // opened by the call before
        if (!reopen) throw quorvale::core::CoreError::databaseError("Transcript store is not open");
        TranscriptStoreOpening result;
        try {
            result = reopen();
        } catch (...) {
            std::lock_guard lock(mutex);
            locked = false;
            failedBefore = true;
            throw;
        }
        std::lock_guard lock(mutex);
        locked = result.locked.has_value();
        if (result.moved_aside_to) movedAsideTo = result.moved_aside_to;
        if (result.salvaged) salvaged = result.salvaged;
        if (!result.store) {
            failedBefore = true;
            if (result.locked) throw *result.locked;
            throw quorvale::core::CoreError::databaseError("Transcript store is not open");
        }
        store = std::move(result.store);
        opened = true;
        return store;
    }
};

namespace {
HistoryService::PageRunner backgroundRunner() {
    return [](std::function<void()> work, std::function<void()> then) {
        runInBackground<void>(std::move(work), [then = std::move(then)](Outcome<void>) { then(); });
    };
}
}  // namespace

HistoryService::HistoryService(Members, QObject* parent, PageRunner runner, LogSink logSink,
                               std::shared_ptr<platform::settings::UserDefaults> defaults)
    : HistoryServiceProtocol(parent),
      access_(std::make_shared<StoreAccess>()),
      log_(std::move(logSink)),
      defaults_(std::move(defaults)),
      runner_(runner ? std::move(runner) : backgroundRunner()) {}

HistoryService::HistoryService(std::shared_ptr<TranscriptStore> store, QObject* parent,
                               PageRunner runner)
    : HistoryService(Members{}, parent, std::move(runner), {}, nullptr) {
    access_->store = std::move(store);
}

HistoryService::HistoryService(TranscriptStoreOpening opening, StoreOpener reopen, LogSink logSink,
                               QObject* parent, PageRunner runner,
                               std::shared_ptr<platform::settings::UserDefaults> defaults)
    : HistoryService(Members{}, parent, std::move(runner), std::move(logSink),
                     std::move(defaults)) {
    access_->store = std::move(opening.store);
    access_->reopen = std::move(reopen);
    if (opening.moved_aside_to) {
        publishMove(opening.moved_aside_to, opening.salvaged);
    } else {
        takeUnseenMove();
    }
    if (!access_->store) {
        access_->failedBefore = true;
        logNoStore(opening.locked ? opening.locked->message() : std::string("not open"));
    }
}

HistoryService::HistoryService(StoreOpener open, LogSink logSink, QObject* parent,
                               PageRunner runner,
                               std::shared_ptr<platform::settings::UserDefaults> defaults)
    : HistoryService(Members{}, parent, std::move(runner), std::move(logSink),
                     std::move(defaults)) {
    access_->reopen = std::move(open);
    takeUnseenMove();
    QPointer<HistoryService> self(this);
    runInBackground<void>([access = access_] { access->get(); },
                          [self](Outcome<void> outcome) {
                              if (self) self->firstOpeningEnded(outcome);
                          });
}

HistoryService::~HistoryService() = default;

void HistoryService::takeUnseenMove() {
    if (!defaults_) return;
    if (const auto path = defaults_->stringForKey(movedAsidePathKey); path && !path->empty()) {
        movedAsidePath_ = *path;
        if (defaults_->exists(keptEntriesKey)) {
            keptEntries_ = KeptEntries{defaults_->integerForKey(keptEntriesKey),
                                       defaults_->integerForKey(unreadableEntriesKey)};
        }
    }
}

void HistoryService::logNoStore(const std::string& why) {
    log(LogSinkLevel::warning, "Transcript history is locked by another program (" + why +
                                   "); dictation goes on, and saving is tried again at the next "
                                   "dictation");
}

void HistoryService::firstOpeningEnded(const Outcome<void>& outcome) {
    if (!outcome.ok()) {
        bool locked = false;
        {
            std::lock_guard lock(access_->mutex);
            locked = access_->locked;
        }
        std::string why;
        try {
            std::rethrow_exception(outcome.error());
        } catch (const quorvale::core::CoreError& e) {
            why = e.message();
        } catch (const std::exception& e) {
            why = e.what();
        }
        if (locked) {
            logNoStore(why);
        } else {
            log(LogSinkLevel::error, "Transcript history could not be opened (" + why +
                                         "); dictation goes on, and saving is tried again at "
                                         "the next dictation");
        }
    }
    // A list read before the opening ended (the page asks at once) came from no store, or from
    // the file the opening then replaced: it is read again.
    if (takeOpeningNews() && newestQuery_ && !isLoading_) loadPage(0, newestQuery_, {});
}

void HistoryService::log(LogSinkLevel level, const std::string& message) const {
    if (log_) log_(level, kCategory, message);
}

void HistoryService::publishMove(const std::optional<std::string>& movedNow,
                                 const std::optional<TranscriptSalvage>& salvage) {
    // A copy made at this launch of a file whose move was never told (the launch that moved it
    // ended first) tells of the move too.
    const std::optional<std::string> moved =
        movedNow || movedAsidePath_ || !salvage ? movedNow : salvage->moved_aside_to;
    // The copy counts only for the file the notice names: one from an earlier file is old news.
    const auto& named = moved ? moved : movedAsidePath_;
    const bool counted = salvage && named && salvage->moved_aside_to == *named;
    if (!moved && !counted) return;
    if (moved) {
        log(LogSinkLevel::warning, "Transcript history could not be read; it was moved to " +
                                       *moved + " and a new history was started");
        movedAsidePath_ = moved;
        keptEntries_.reset();
    }
    if (counted) keptEntries_ = KeptEntries{salvage->kept, salvage->unreadable};
    if (defaults_) {
        defaults_->setString(movedAsidePathKey, *movedAsidePath_);
        if (keptEntries_) {
            defaults_->setInteger(keptEntriesKey, keptEntries_->kept);
            defaults_->setInteger(unreadableEntriesKey, keptEntries_->unreadable);
        } else {
            defaults_->remove(keptEntriesKey);
            defaults_->remove(unreadableEntriesKey);
        }
        defaults_->sync();
    }
    emit movedAsidePathChanged();
}

void HistoryService::movedAsideSeen() {
    if (!defaults_) return;
    defaults_->remove(movedAsidePathKey);
    defaults_->remove(keptEntriesKey);
    defaults_->remove(unreadableEntriesKey);
}

bool HistoryService::takeOpeningNews() {
    bool opened = false;
    bool announced = false;
    std::optional<std::string> movedAsideTo;
    std::optional<TranscriptSalvage> salvaged;
    {
        std::lock_guard lock(access_->mutex);
        opened = std::exchange(access_->opened, false);
        // Told only after an opening that gave no store: a first opening is no news.
        announced = opened && std::exchange(access_->failedBefore, false);
        movedAsideTo = std::exchange(access_->movedAsideTo, std::nullopt);
        salvaged = std::exchange(access_->salvaged, std::nullopt);
    }
    publishMove(movedAsideTo, salvaged);
    bool copied = false;
    if (const auto store = access_->current()) {
        const auto rows = store->take_salvaged();
        publishMove(store->take_moved_aside(), rows);
        copied = rows.has_value();
    }
    if (announced) log(LogSinkLevel::info, "Transcript history opened");
    // The rows of a moved file copied into the store later than its move (once a full disk had
    // room for the new history) are not in the list either.
    return opened || copied;
}

std::uint64_t HistoryService::storeMoves() const {
    const auto store = access_->current();
    return store ? store->move_count() : 0;
}

void HistoryService::readAgainAfterAMove() {
    // A page request under way sees the move itself, and reads its page again.
    if (newestQuery_ && !isLoading_ && storeMoves() != listMoves_) {
        loadPage(0, newestQuery_, {});
    }
}

void HistoryService::loadHistory(std::int32_t offset, Completion<void> done) {
    loadPage(
        offset,
        [](TranscriptStore& store, std::int32_t at) {
            Page page;
            page.rows = store.get_history(pageSize, at);
            page.count = store.get_count();
            return page;
        },
        std::move(done));
}

void HistoryService::searchHistory(const std::string& query, std::int32_t offset,
                                   Completion<void> done) {
    loadPage(
        offset,
        [query](TranscriptStore& store, std::int32_t at) {
            Page page;
            page.rows = store.search_history(query, pageSize, at);
            page.count = store.search_count(query);
            return page;
        },
        std::move(done));
}

void HistoryService::loadPage(std::int32_t offset, PageQuery query, Completion<void> done) {
    const std::uint64_t request = ++newestRequest_;
    newestQuery_ = query;
    setLoading(true);
    QPointer<HistoryService> self(this);
    auto result = std::make_shared<std::optional<Outcome<Page>>>();
    runner_(
        [result, offset, access = access_, query = std::move(query)] {
            *result = Outcome<Page>::capture([&] {
                const auto store = access->get();
                const std::uint64_t moves = store->move_count();
                Page page = query(*store, offset);
                page.moves = moves;
                return page;
            });
        },
        [self, result, request, offset, done = std::move(done)] {
            if (!self) return;
            self->takeOpeningNews();
            Outcome<Page>& outcome = **result;
            if (request != self->newestRequest_) {
                // Superseded: a newer request owns the list and the loading flag.
                complete(done, outcome.ok() ? Outcome<void>::success()
                                            : Outcome<void>::failure(outcome.error()));
                // That request's list, in already, was read before a move of the file (by this
                // request's reads, say): it is read again.
                self->readAgainAfterAMove();
                return;
            }
            if (!outcome.ok()) {
                self->setLoading(false);
                complete(done, Outcome<void>::failure(outcome.error()));
                return;
            }
            Page& page = outcome.value();
            if (page.moves != self->storeMoves()) {
                // The file was moved aside during or after the reads (by one of them, another
                // request's or a save): part of the page may come from it. It is read again,
                // from the start and from the new file alone.
                self->loadPage(0, self->newestQuery_, done);
                return;
            }
            if (offset == 0) {
                self->setHistory(std::move(page.rows));
            } else {
                self->history_.insert(self->history_.end(),
                                      std::make_move_iterator(page.rows.begin()),
                                      std::make_move_iterator(page.rows.end()));
                emit self->historyChanged();
            }
            self->listMoves_ = page.moves;
            self->setHistoryCount(page.count);
            self->setLoading(false);
            complete(done, Outcome<void>::success());
        });
}

namespace {
// The store's word that the row is not in the table: deleted before, by this list (a second
// press that came before the list changed) or behind its back, or lost with a damaged file.
bool alreadyGone(const Outcome<void>& outcome, std::int64_t id) {
    if (outcome.ok()) return false;
    try {
        std::rethrow_exception(outcome.error());
    } catch (const quorvale::core::CoreError& error) {
        return error.kind() == quorvale::core::CoreError::Kind::DatabaseError &&
               error.message() == "Transcript with id " + std::to_string(id) + " not found";
    } catch (...) {
    }
    return false;
}
}  // namespace

void HistoryService::deleteTranscript(std::int64_t id, Completion<void> done) {
    QPointer<HistoryService> self(this);
    runInBackground<void>([access = access_, id] { access->get()->delete_transcript(id); },
                          [self, id, done = std::move(done)](Outcome<void> outcome) {
                              if (!self) return;
                              self->takeOpeningNews();
                              const auto removeShown = [&] {
                                  return std::erase_if(self->history_, [id](const Transcript& t) {
                                      return t.id == id;
                                  });
                              };
                              if (outcome.ok()) {
                                  removeShown();
                                  emit self->historyChanged();
                                  self->setHistoryCount(self->historyCount_ - 1);
                              } else if (alreadyGone(outcome, id)) {
                                  // What the user asked for holds: the row is gone. A row still
                                  // shown was counted with the list and leaves both; for one not
                                  // shown (a second press, whose first took it out) the count
                                  // stays.
                                  if (removeShown() > 0) {
                                      emit self->historyChanged();
                                      self->setHistoryCount(self->historyCount_ - 1);
                                  }
                                  outcome = Outcome<void>::success();
                              }
                              complete(done, std::move(outcome));
                              if (self) self->readAgainAfterAMove();
                          });
}

void HistoryService::clearHistory(Completion<void> done) {
    QPointer<HistoryService> self(this);
    runInBackground<void>([access = access_] { access->get()->clear_all(); },
                          [self, done = std::move(done)](Outcome<void> outcome) {
                              if (!self) return;
                              self->takeOpeningNews();
                              if (outcome.ok()) {
                                  self->setHistory({});
                                  self->setHistoryCount(0);
                              }
                              complete(done, std::move(outcome));
                              if (self) self->readAgainAfterAMove();
                          });
}

void HistoryService::saveTranscript(const std::string& text, std::optional<std::string> modelName,
                                    Completion<Transcript> done) {
    QPointer<HistoryService> self(this);
    // Set on the worker when the save found the file damaged and moved it aside.
    auto movedAside = std::make_shared<std::optional<std::string>>();
    runInBackground<Transcript>(
        [access = access_, text, modelName = std::move(modelName), movedAside] {
            return access->get()->add_transcript_or_recover(text, std::nullopt, modelName,
                                                            *movedAside);
        },
        [self, movedAside, done = std::move(done)](Outcome<Transcript> outcome) {
            if (!self) return;
            // A move of the file by this save is reported by the store and published here.
            const bool opened = self->takeOpeningNews();
            bool readAgain = false;
            if (!outcome.ok()) {
                emit self->saveFailed(outcome.error());
            } else if (!*movedAside) {
                self->history_.insert(self->history_.begin(), outcome.value());
                emit self->historyChanged();
                self->setHistoryCount(self->historyCount_ + 1);
                // A page read under way may have read the list before this row, and would put
                // back the list and count without it.
                readAgain = self->isLoading_ && self->newestQuery_;
            }
            complete(done, std::move(outcome));
            // The list and count were never read from the store that just opened (or from the
            // new file that replaced a damaged one).
            if ((opened || *movedAside) && self) {
                self->loadHistory(0, {});
            } else if (readAgain && self) {
                self->loadPage(0, self->newestQuery_, {});
            }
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
