/*
 * The view model behind the Debug Log page: it reads the log through replaceable functions on a
 * runner, keeps only the answer of the newest read, derives the sorted list of categories, and
 * holds the indices of the rows that pass the level, category and search filters. Selected rows
 * are kept as IDs together with UTF-8 copies, so rows are matched in their stored bytes. The
 * logging switch lives in user defaults, and turning it off clears the log at once. Without
 * injected parts, it falls back to the shared DebugLogger and a background runner.
 */
#include "DebugLogViewModel.hpp"

#include <QPointer>

#include <algorithm>
#include <string_view>

#include "logging/DebugLogger.hpp"
#include "settings/UserDefaults.hpp"
#include "threads/Background.hpp"
#include "workspace/Workspace.hpp"

namespace parlowen {

namespace {

// Whether UTF-8 text reads as `expected` once it is Qt text, which drops a leading byte-order
// mark.
bool readsAs(std::string_view text, std::string_view expected) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // Only `text` loses its mark; `expected` is compared as given.
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text == expected;
}

// Whether ASCII text contains `folded` (lower case ASCII) in any case of its letters.
bool containsFoldedAscii(std::string_view text, std::string_view folded) {
    // Only A–Z are lowered, by adding 32; every other byte, including non-ASCII bytes, compares
    // unchanged.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // Callers pass a non-empty `folded`, since passes returns before any search when the search
    // text is empty.
    if (folded.size() > text.size()) return false;
    // For example "Error" (5) and "ror" (3) give last = 2, so matches are tried at positions 0, 1
    // and 2.
    const std::size_t last = text.size() - folded.size();
    for (std::size_t i = 0; i <= last; ++i) {
        if (lower(text[i]) != folded[0]) continue;
        std::size_t k = 1;
        while (k < folded.size() && lower(text[i + k]) == folded[k]) ++k;
        if (k == folded.size()) return true;
    }
    return false;
}

}  // namespace

QString levelText(DebugLogLevel level) {
    const auto raw = toRawValue(level);
    return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
}

// The names are symbol names for each level; the final return covers values outside the four
// cases.
const char* levelSymbol(DebugLogLevel level) {
    switch (level) {
        case DebugLogLevel::debug:
            return "circle.fill";
        case DebugLogLevel::info:
            return "info.circle.fill";
        case DebugLogLevel::warning:
            return "exclamationmark.triangle.fill";
        case DebugLogLevel::error:
            return "xmark.circle.fill";
    }
    return "circle.fill";
}

DebugLogViewModel::DebugLogViewModel(Log log,
                                     std::shared_ptr<platform::settings::UserDefaults> defaults,
                                     Runner runner, QObject* parent)
    : QObject(parent),
      log_(std::move(log)),
      defaults_(defaults ? std::move(defaults) : platform::settings::UserDefaults::standard()),
      runner_(std::move(runner)) {
    // Missing parts default to the shared logger, so a view model built with nothing reads the
    // application log.
    if (!log_.readLines) log_.readLines = [] { return DebugLogger::shared().readLines(); };
    if (!log_.clear) log_.clear = [] { DebugLogger::shared().clear(); };
    if (log_.logFilePath.isEmpty())
        log_.logFilePath = QString::fromStdString(DebugLogger::shared().logFileURL().string());
    if (!runner_) {
        // The default runner calls `then` after the work whatever its outcome, so a failed read
        // still finishes the load.
        runner_ = [](std::function<void()> work, std::function<void()> then) {
            runInBackground<void>(std::move(work),
                                  [then = std::move(then)](Outcome<void>) { then(); });
        };
    }
}

DebugLogViewModel::~DebugLogViewModel() = default;

void DebugLogViewModel::loadEntries() {
    // Each load takes a new generation number, and only the completion carrying the current number
    // applies its rows.
    const std::uint64_t read = ++newestRead_;
    // The rows are shared so the work can fill them off the main thread and the completion can
    // take them.
    auto rows = std::make_shared<DebugLogRows>();
    // The guard lets a read finish after the view model is destroyed without touching it.
    QPointer<DebugLogViewModel> self(this);
    runner_([rows, reader = log_.readLines] { *rows = DebugLogRows(reader()); },
            [self, rows, read] {
                // An older read finishing late must not replace a newer answer.
                if (!self || read != self->newestRead_) return;
                self->applyEntries(std::move(*rows));
                emit self->loadFinished();
            });
}

void DebugLogViewModel::applyEntries(DebugLogRows rows) {
    // An unchanged log emits nothing, so periodic refreshes cost no list reset.
    if (rows == entries_) return;
    entries_ = std::move(rows);
    // A handful of categories among many lines: collect them first, then sort. QString compares
    // UTF-16 code units, which differs from code point order beyond the BMP; the UTF-8 bytes
    // order by code point.
    const LogLines& lines = entries_.lines();
    std::set<std::string_view> distinct;
    std::string_view last;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view category = lines.category(i);
        // Runs of one category are skipped before the set; A, A, B, A inserts A, B, then A again,
        // which the set ignores.
        if (i > 0 && category == last) continue;
        distinct.insert(category);
        last = category;
    }
    categories_.clear();
    for (const auto category : distinct) categories_.push_back(QString::fromUtf8(category));
    // Filtering runs before entriesChanged so listeners see the new rows already filtered.
    refilter();
    emit entriesChanged();
}

bool DebugLogViewModel::containsSearchText(std::string_view text, bool ascii) const {
    // When both the row and the search are ASCII, bytes are matched directly without decoding.
    if (ascii && searchIsAscii_) return containsFoldedAscii(text, searchFolded_);
    // Beyond ASCII, Qt's own case-insensitive match on the text as the list shows it.
    searchScratch_.resize(static_cast<qsizetype>(text.size()));
    QChar* begin = searchScratch_.data();
    QChar* end = decoder_.appendToBuffer(begin, QByteArrayView(text));
    return QStringView(begin, end - begin).contains(searchText_, Qt::CaseInsensitive);
}

bool DebugLogViewModel::passes(std::size_t index) const {
    const LogLines& lines = entries_.lines();
    if (filterLevel_ && lines.level(index) != *filterLevel_) return false;
    // The category is compared as UTF-8 bytes against a copy made once per filter change.
    if (filterCategory_ && !readsAs(lines.category(index), filterCategoryUtf8_)) return false;
    if (searchText_.isEmpty()) return true;
    const bool ascii = entries_.isAscii(index);
    // A row passes if the search text appears in its message or in its category.
    return containsSearchText(lines.message(index), ascii) ||
           containsSearchText(lines.category(index), ascii);
}

void DebugLogViewModel::refilter() {
    // filtered_ holds indices into entries_ in log order.
    filtered_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (passes(i)) filtered_.push_back(i);
    }
}

void DebugLogViewModel::setFilterLevel(std::optional<DebugLogLevel> level) {
    if (level == filterLevel_) return;
    filterLevel_ = level;
    refilter();
    emit filterChanged();
}

void DebugLogViewModel::setFilterCategory(std::optional<QString> category) {
    if (category == filterCategory_) return;
    filterCategory_ = std::move(category);
    filterCategoryUtf8_ = filterCategory_ ? filterCategory_->toStdString() : std::string();
    refilter();
    emit filterChanged();
}

void DebugLogViewModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    // Only text whose every UTF-16 unit is below 0x80 takes the ASCII path, lowered once here.
    searchIsAscii_ =
        std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    searchFolded_ = searchIsAscii_ ? text.toLower().toStdString() : std::string();
    refilter();
    emit filterChanged();
}

void DebugLogViewModel::setSelectedIDs(std::set<QString> ids) {
    if (ids == selectedIDs_) return;
    selectedIDs_ = std::move(ids);
    selectedUtf8_.clear();
    // UTF-8 copies let isSelected match row IDs without making Qt strings.
    for (const auto& id : selectedIDs_) selectedUtf8_.insert(id.toStdString());
    emit selectedIDsChanged();
}

bool DebugLogViewModel::isSelected(std::size_t index) const {
    // An empty selection answers before any ID is built.
    if (selectedUtf8_.empty()) return false;
    entries_.idInto(index, idScratch_);
    return selectedUtf8_.contains(std::string_view(idScratch_));
}

bool DebugLogViewModel::loggingEnabled() const {
    return defaults_->boolForKey(DebugLogger::kEnabledKey);
}

void DebugLogViewModel::setLoggingEnabled(bool enabled) {
    defaults_->setBool(DebugLogger::kEnabledKey, enabled);
    if (!enabled) {
        log_.clear();
        // The files are gone: show that now rather than after the next read.
        ++newestRead_;
        applyEntries(DebugLogRows());
    }
    emit loggingEnabledChanged(enabled);
    // Both on and off reload, so the list follows the new state.
    loadEntries();
}

void DebugLogViewModel::clearEntries() {
    log_.clear();
    loadEntries();
}

QString DebugLogViewModel::selectedEntriesText() const {
    QStringList lines;
    // Only rows that pass the filters are copied, in log order; selected rows hidden by a filter
    // are left out.
    for (const std::size_t index : filtered_) {
        if (!isSelected(index)) continue;
        const LogRow row = entries_.row(index);
        // Each line reads as time, level, category and message, for example "[t] [error] [net]
        // failed".
        lines << QStringLiteral("[%1] [%2] [%3] %4")
                     .arg(row.time, levelText(row.level), row.category, row.message);
    }
    return lines.join(QLatin1Char('\n'));
}

void DebugLogViewModel::copySelectedEntries() const {
    platform::workspace::setClipboardString(selectedEntriesText());
}

}  // namespace parlowen
