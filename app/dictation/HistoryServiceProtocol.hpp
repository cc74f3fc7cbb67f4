#pragma once
// The transcript history as the pipeline and the History page see it. Used on the GUI thread;
// operations complete there.
#include <QObject>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "quorvale/core/types.hpp"
#include "threads/Outcome.hpp"

namespace parlowen {

class HistoryServiceProtocol : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 historyCount READ historyCount NOTIFY historyCountChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

  public:
    explicit HistoryServiceProtocol(QObject* parent = nullptr) : QObject(parent) {}
    ~HistoryServiceProtocol() override = default;

    // Newest first.
    virtual const std::vector<quorvale::core::Transcript>& history() const = 0;
    // All transcripts, or the matches after a search.
    virtual std::int64_t historyCount() const = 0;
    virtual bool isLoading() const = 0;

    // Offset 0 replaces the list with the first page; a larger offset appends the page.
    virtual void loadHistory(std::int32_t offset, Completion<void> done) = 0;
    virtual void searchHistory(const std::string& query, std::int32_t offset,
                               Completion<void> done) = 0;
    virtual void deleteTranscript(std::int64_t id, Completion<void> done) = 0;
    virtual void clearHistory(Completion<void> done) = 0;
    // Stores the text without a duration and shows it first. A failure is also announced by
    // saveFailed, for the user to see: the text was typed already.
    virtual void saveTranscript(const std::string& text, std::optional<std::string> modelName,
                                Completion<quorvale::core::Transcript> done) = 0;

    // Where the history file went when it could not be read and a new one was started; set
    // when that happens (at start or at a later opening), for the user to be told. Kept across
    // launches until movedAsideSeen.
    virtual std::optional<std::string> movedAsidePath() const { return std::nullopt; }
    // How many entries of that file were copied into the new history, and how many could not
    // be read; set once they are copied (at the move, or once a full disk has room for the new
    // history), with movedAsidePathChanged.
    struct KeptEntries {
        std::int64_t kept = 0;
        std::int64_t unreadable = 0;
        bool operator==(const KeptEntries&) const = default;
    };
    virtual std::optional<KeptEntries> keptEntries() const { return std::nullopt; }
    // The user has seen the notice of the move: it is not shown again at a later launch.
    virtual void movedAsideSeen() {}

  signals:
    void movedAsidePathChanged();
    // A save failed for good (after a damaged file was moved aside and a new one tried).
    void saveFailed(std::exception_ptr error);
    void historyChanged();
    void historyCountChanged(qint64 count);
    void isLoadingChanged(bool isLoading);
};

}  // namespace parlowen
