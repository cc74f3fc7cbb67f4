#pragma once
// The transcript history in pages of 20 over the core TranscriptStore. Store calls run on
// background threads; the published state changes afterwards on the GUI thread, and only
// when the store call succeeded. Page requests overlap freely (a search per keystroke): each
// is tagged, and only the newest one's page is applied, so a slow earlier search never
// overwrites a later one and two quick "load more" requests append one page, not two.
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include "dictation/HistoryServiceProtocol.hpp"

namespace quorvale::core {
class TranscriptStore;
}

namespace parlowen {

class HistoryService : public HistoryServiceProtocol {
    Q_OBJECT

  public:
    static constexpr std::int32_t pageSize = 20;

    // Runs `work` off the GUI thread, then `then` on it. Tests pass one that lets them choose
    // when (and in which order) the page requests finish.
    using PageRunner = std::function<void(std::function<void()> work, std::function<void()> then)>;

    explicit HistoryService(std::shared_ptr<quorvale::core::TranscriptStore> store,
                            QObject* parent = nullptr, PageRunner runner = {});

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

  private:
    struct Page {
        std::vector<quorvale::core::Transcript> rows;
        std::int64_t count = 0;
    };
    using PageQuery = std::function<Page(quorvale::core::TranscriptStore&)>;

    void loadPage(std::int32_t offset, PageQuery query, Completion<void> done);
    void setHistory(std::vector<quorvale::core::Transcript> history);
    void setHistoryCount(std::int64_t count);
    void setLoading(bool loading);

    std::shared_ptr<quorvale::core::TranscriptStore> store_;
    PageRunner runner_;
    // Tag of the newest page request; earlier requests' pages are dropped.
    std::uint64_t newestRequest_ = 0;
    std::vector<quorvale::core::Transcript> history_;
    std::int64_t historyCount_ = 0;
    bool isLoading_ = false;
};

}  // namespace parlowen
