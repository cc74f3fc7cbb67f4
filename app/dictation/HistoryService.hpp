#pragma once
// The transcript history in pages of 20 over the core TranscriptStore. Store calls run on
// background threads; the published state changes afterwards on the GUI thread, and only
// when the store call succeeded (a delete of a row that is already gone has succeeded). Page
// requests overlap freely (a search per keystroke): each is tagged, and only the newest one's
// page is applied, so a slow earlier search never overwrites a later one and two quick "load
// more" requests append one page, not two. A page
// read while the store moved its file aside (a read, a save, a delete or a clear found it
// damaged) is read again from the start, and so is the list after a delete or a clear that
// moved it, so the list never shows rows of the file moved aside.
//
// The store may be missing at first, while another program holds the file locked: dictation
// goes on without it, and each operation first tries to open it again.
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include "dictation/HistoryServiceProtocol.hpp"
#include "logging/LogSink.hpp"

namespace quorvale::core {
class TranscriptStore;
struct TranscriptSalvage;
struct TranscriptStoreOpening;
}  // namespace quorvale::core

namespace platform::settings {
class UserDefaults;
}

namespace parlowen {

class HistoryService : public HistoryServiceProtocol {
    Q_OBJECT

  public:
    static constexpr std::int32_t pageSize = 20;

    // Runs `work` off the GUI thread, then `then` on it. Tests pass one that lets them choose
    // when (and in which order) the page requests finish.
    using PageRunner = std::function<void(std::function<void()> work, std::function<void()> then)>;

    // Opens the transcript store as TranscriptStore::create_or_recover does; runs off the GUI
    // thread.
    using StoreOpener = std::function<quorvale::core::TranscriptStoreOpening()>;

    explicit HistoryService(std::shared_ptr<quorvale::core::TranscriptStore> store,
                            QObject* parent = nullptr, PageRunner runner = {});
    // Over what a first opening found. Without a store (the file was locked), every operation
    // first calls `reopen` off the GUI thread, until it gives one; until then operations fail
    // with the lock's error. A file moved aside, by the first opening, a later one, or a save
    // or page read that found it damaged, is logged and published in movedAsidePath(), and the
    // entries copied from it in keptEntries(). With `defaults`, both are kept there until
    // movedAsideSeen(), and published again by the service of a later launch.
    HistoryService(quorvale::core::TranscriptStoreOpening opening, StoreOpener reopen, LogSink log,
                   QObject* parent = nullptr, PageRunner runner = {},
                   std::shared_ptr<platform::settings::UserDefaults> defaults = nullptr);
    // As above, but the first opening runs off the GUI thread, started here and not waited for:
    // the recovery of a damaged file may take long. Operations meanwhile wait for it off the GUI
    // thread. When it ends, what it found is published (a move, the entries copied), and a list
    // read before is read again; an opening that gave no store is logged, and each operation
    // tries again.
    HistoryService(StoreOpener open, LogSink log, QObject* parent = nullptr, PageRunner runner = {},
                   std::shared_ptr<platform::settings::UserDefaults> defaults = nullptr);
    ~HistoryService() override;

    const std::vector<quorvale::core::Transcript>& history() const override { return history_; }
    std::int64_t historyCount() const override { return historyCount_; }
    bool isLoading() const override { return isLoading_; }

    void loadHistory(std::int32_t offset, Completion<void> done) override;
    void searchHistory(const std::string& query, std::int32_t offset,
                       Completion<void> done) override;
    void deleteTranscript(std::int64_t id, Completion<void> done) override;
    void clearHistory(Completion<void> done) override;
    void saveTranscript(const std::string& text, std::optional<std::string> modelName,
                        Completion<quorvale::core::Transcript> done) override;
    std::optional<std::string> movedAsidePath() const override { return movedAsidePath_; }
    std::optional<KeptEntries> keptEntries() const override { return keptEntries_; }
    void movedAsideSeen() override;

    // The keys under which the notice of a move is kept until the user has seen it.
    static constexpr const char* movedAsidePathKey = "historyMovedAsidePath";
    static constexpr const char* keptEntriesKey = "historyMovedAsideKeptEntries";
    static constexpr const char* unreadableEntriesKey = "historyMovedAsideUnreadableEntries";

  private:
    struct StoreAccess;
    struct Page {
        std::vector<quorvale::core::Transcript> rows;
        std::int64_t count = 0;
        // The store's move count, noted before the first read.
        std::uint64_t moves = 0;
    };
    // The member set-up all the public constructors share.
    struct Members {};
    HistoryService(Members, QObject* parent, PageRunner runner, LogSink log,
                   std::shared_ptr<platform::settings::UserDefaults> defaults);

    // Reads the rows and the count of the page at an offset.
    using PageQuery = std::function<Page(quorvale::core::TranscriptStore&, std::int32_t offset)>;

    void loadPage(std::int32_t offset, PageQuery query, Completion<void> done);
    // The store's move count, or 0 while it is missing.
    std::uint64_t storeMoves() const;
    // Reads the list again from the start when the store moved its file aside since the list
    // was read.
    void readAgainAfterAMove();
    void setHistory(std::vector<quorvale::core::Transcript> history);
    void setHistoryCount(std::int64_t count);
    void setLoading(bool loading);
    // Publishes what an opening on a worker thread found, and a move of the file by the store's
    // reads or saves; true when an opening opened the store, or rows were copied into it: the
    // list read before does not show them.
    bool takeOpeningNews();
    // Publishes, in one change, a move of the file and the entries copied from the file the
    // notice names (logged, and kept in the defaults until seen).
    void publishMove(const std::optional<std::string>& moved,
                     const std::optional<quorvale::core::TranscriptSalvage>& salvage);
    // Publishes a move of an earlier launch that the user has not seen yet, from the defaults.
    void takeUnseenMove();
    // What the first opening off the GUI thread found, on the GUI thread.
    void firstOpeningEnded(const Outcome<void>& outcome);
    void logNoStore(const std::string& why);
    void log(LogSinkLevel level, const std::string& message) const;

    // Shared with the store calls on worker threads.
    std::shared_ptr<StoreAccess> access_;
    LogSink log_;
    std::optional<std::string> movedAsidePath_;
    std::optional<KeptEntries> keptEntries_;
    std::shared_ptr<platform::settings::UserDefaults> defaults_;
    PageRunner runner_;
    // Tag of the newest page request; earlier requests' pages are dropped.
    std::uint64_t newestRequest_ = 0;
    // What the newest page request reads, and the store's move count its list was read at.
    PageQuery newestQuery_;
    std::uint64_t listMoves_ = 0;
    std::vector<quorvale::core::Transcript> history_;
    std::int64_t historyCount_ = 0;
    bool isLoading_ = false;
};

}  // namespace parlowen
