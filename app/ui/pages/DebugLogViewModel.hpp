#pragma once
// The state of the Debug Log page: the entries last read from the log, the level, category and
// text filters, the selected rows and the logging switch. The log is read and parsed off the
// GUI thread; only the newest read's answer is applied, and only when it differs from what is
// shown. GUI thread only.
#include <QObject>
#include <QString>
#include <QStringDecoder>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DebugLogRows.hpp"
#include "logging/DebugLogLevel.hpp"
#include "logging/LogLines.hpp"

namespace platform::settings {
class UserDefaults;
}

namespace parlowen {

class DebugLogViewModel : public QObject {
    Q_OBJECT

  public:
    struct Log {
        // Every entry of both files, rotated file first. Called off the GUI thread.
        std::function<LogLines()> readLines;
        // Deletes both files; waits until they are gone.
        std::function<void()> clear;
        // Where the current log file lives.
        QString logFilePath;
    };
    // Runs `work` off the GUI thread and `then` on it afterwards; tests may run them in any
    // order they like.
    using Runner = std::function<void(std::function<void()> work, std::function<void()> then)>;

    // The shared application log and the standard defaults when not given.
    explicit DebugLogViewModel(Log log = {},
                               std::shared_ptr<platform::settings::UserDefaults> defaults = {},
                               Runner runner = {}, QObject* parent = nullptr);
    ~DebugLogViewModel() override;

    const DebugLogRows& entries() const { return entries_; }
    // The indexes in entries() of the entries that pass the filters, in file order.
    const std::vector<std::size_t>& filteredEntries() const { return filtered_; }
    // Every category in the log, sorted by code point.
    const std::vector<QString>& categories() const { return categories_; }

    std::optional<DebugLogLevel> filterLevel() const { return filterLevel_; }
    void setFilterLevel(std::optional<DebugLogLevel> level);
    const std::optional<QString>& filterCategory() const { return filterCategory_; }
    void setFilterCategory(std::optional<QString> category);
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);

    const std::set<QString>& selectedIDs() const { return selectedIDs_; }
    void setSelectedIDs(std::set<QString> ids);
    // Whether the entry at `index` in entries() is selected.
    bool isSelected(std::size_t index) const;

    bool loggingEnabled() const;
    // Writes the switch at once. Off also deletes the log, so the list empties right away.
    void setLoggingEnabled(bool enabled);

    // Starts reading the log; the answer arrives later (entriesChanged when it differs).
    void loadEntries();
    // Deletes the log and reads it again.
    void clearEntries();
    // The selected rows that pass the filter, in list order, one line each:
    // "[HH:mm:ss.SSS] [LEVEL] [category] message".
    QString selectedEntriesText() const;
    // Puts selectedEntriesText() on the clipboard.
    void copySelectedEntries() const;

    const QString& logFilePath() const { return log_.logFilePath; }

    // Whether the entry at `index` in entries() passes the current filters.
    bool passes(std::size_t index) const;

  signals:
    void entriesChanged();
    void filterChanged();
    void selectedIDsChanged();
    void loggingEnabledChanged(bool enabled);
    // The newest read has been applied (or found unchanged); for tests and benchmarks.
    void loadFinished();

  private:
    void applyEntries(DebugLogRows rows);
    void refilter();
    bool containsSearchText(std::string_view text, bool ascii) const;

    Log log_;
    std::shared_ptr<platform::settings::UserDefaults> defaults_;
    Runner runner_;
    std::uint64_t newestRead_ = 0;

    DebugLogRows entries_;
    std::vector<std::size_t> filtered_;
    std::vector<QString> categories_;
    std::optional<DebugLogLevel> filterLevel_;
    std::optional<QString> filterCategory_;
    QString searchText_;
    std::set<QString> selectedIDs_;

    // The filters and the selection in UTF-8, to test the entries without converting them.
    std::string filterCategoryUtf8_;
    std::string searchFolded_;  // lower case, when the search text is plain ASCII
    bool searchIsAscii_ = true;
    std::set<std::string, std::less<>> selectedUtf8_;
    // Scratch space for the entries that are searched as Qt text.
    mutable QString searchScratch_;
    mutable QStringDecoder decoder_{QStringDecoder::Utf8, QStringDecoder::Flag::Stateless};
    mutable std::string idScratch_;
};

// The fixed look of each level: its text, symbol and row colour.
QString levelText(DebugLogLevel level);
const char* levelSymbol(DebugLogLevel level);

}  // namespace parlowen
