#pragma once
// The transcript history in pages of 20 over the core TranscriptStore. Store calls run on
// background threads; the published state changes afterwards on the GUI thread, and only
// when the store call succeeded. Page requests overlap freely (a search per keystroke): each
// is tagged, and only the newest one's page is applied, so a slow earlier search never
// overwrites a later one and two quick "load more" requests append one page, not two.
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
struct TranscriptStoreOpening;
}  // namespace quorvale::core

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
    // or page read that found it damaged, is logged and published in movedAsidePath().
    HistoryService(quorvale::core::TranscriptStoreOpening opening, StoreOpener reopen, LogSink log,
                   QObject* parent = nullptr, PageRunner runner = {});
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

  private:
    struct StoreAccess;
    struct Page {
        std::vector<quorvale::core::Transcript> rows;
        std::int64_t count = 0;
    };
    // Reads the page at an offset; sets the out-parameter when the file could not be read and
    // was moved aside.
    using PageQuery = std::function<Page(quorvale::core::TranscriptStore&, std::int32_t offset,
                                         std::optional<std::string>& movedAsideTo)>;

    void loadPage(std::int32_t offset, PageQuery query, Completion<void> done);
    void setHistory(std::vector<quorvale::core::Transcript> history);
    void setHistoryCount(std::int64_t count);
    void setLoading(bool loading);
    // Publishes what an opening on a worker thread found; true when it opened the store.
    bool takeOpeningNews();
    void setMovedAsidePath(const std::string& path);
    void log(LogSinkLevel level, const std::string& message) const;

    // Shared with the store calls on worker threads.
    std::shared_ptr<StoreAccess> access_;
    LogSink log_;
    std::optional<std::string> movedAsidePath_;
    PageRunner runner_;
    // Tag of the newest page request; earlier requests' pages are dropped.
    std::uint64_t newestRequest_ = 0;
    std::vector<quorvale::core::Transcript> history_;
    std::int64_t historyCount_ = 0;
    bool isLoading_ = false;
};

}  // namespace parlowen
