#include "DebugLogViewModel.hpp"

#include <QPointer>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_map>

#include "Background.hpp"
#include "DebugLogger.hpp"
#include "settings/UserDefaults.hpp"
#include "workspace/Workspace.hpp"

namespace parlowen {

QString levelText(DebugLogLevel level) {
    const auto raw = toRawValue(level);
    return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
}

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
    if (!log_.readEntries) log_.readEntries = [] { return DebugLogger::shared().readEntries(); };
    if (!log_.clear) log_.clear = [] { DebugLogger::shared().clear(); };
    if (log_.logFilePath.isEmpty())
        log_.logFilePath = QString::fromStdString(DebugLogger::shared().logFileURL().string());
    if (!runner_) {
        runner_ = [](std::function<void()> work, std::function<void()> then) {
            runInBackground<void>(std::move(work),
                                  [then = std::move(then)](Outcome<void>) { then(); });
        };
    }
}

DebugLogViewModel::~DebugLogViewModel() = default;

void DebugLogViewModel::makeIdsDistinct(std::vector<LogEntry>& entries) {
    // Keys view the first entry with each id; that entry's id is never changed below.
    std::unordered_map<std::string_view, int> seen;
    seen.reserve(entries.size());
    for (auto& entry : entries) {
        const int occurrence = ++seen[std::string_view(entry.id)];
        if (occurrence > 1) entry.id += "|#" + std::to_string(occurrence);
    }
}

std::vector<LogRow> DebugLogViewModel::makeRows(std::vector<LogEntry> entries) {
    makeIdsDistinct(entries);
    std::vector<LogRow> rows;
    rows.reserve(entries.size());
    // Lines come many to a second: the local time of day is worked out once per second.
    std::chrono::sys_seconds lastSecond{};
    QString lastPrefix;
    for (auto& entry : entries) {
        LogRow row;
        row.id = QString::fromStdString(entry.id);
        const auto second = std::chrono::floor<std::chrono::seconds>(entry.timestamp);
        if (lastPrefix.isEmpty() || second != lastSecond) {
            lastSecond = second;
            lastPrefix = QString::fromStdString(LogEntry::displayTime(second)).left(9);
        }
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(entry.timestamp - second).count();
        row.time = lastPrefix + QStringLiteral("%1").arg(millis, 3, 10, QLatin1Char('0'));
        row.category = QString::fromStdString(entry.category);
        row.message = QString::fromStdString(entry.message);
        row.entry = std::move(entry);
        rows.push_back(std::move(row));
    }
    return rows;
}

void DebugLogViewModel::loadEntries() {
    const std::uint64_t read = ++newestRead_;
    auto rows = std::make_shared<std::vector<LogRow>>();
    QPointer<DebugLogViewModel> self(this);
    runner_([rows, reader = log_.readEntries] { *rows = makeRows(reader()); },
            [self, rows, read] {
                // An older read finishing late must not replace a newer answer.
                if (!self || read != self->newestRead_) return;
                self->applyEntries(std::move(*rows));
                emit self->loadFinished();
            });
}

void DebugLogViewModel::applyEntries(std::vector<LogRow> rows) {
    if (rows == entries_) return;
    entries_ = std::move(rows);
    // A handful of categories among many lines: collect them first, then sort. QString compares
    // UTF-16 code units, which differs from code point order beyond the BMP; the UTF-8 bytes
    // order by code point.
    std::set<std::string> distinct;
    for (const auto& row : entries_) distinct.insert(row.entry.category);
    categories_.clear();
    for (const auto& category : distinct) categories_.push_back(QString::fromStdString(category));
    refilter();
    emit entriesChanged();
}

bool DebugLogViewModel::passes(const LogRow& row) const {
    if (filterLevel_ && row.entry.level != *filterLevel_) return false;
    if (filterCategory_ && row.category != *filterCategory_) return false;
    if (searchText_.isEmpty()) return true;
    return row.message.contains(searchText_, Qt::CaseInsensitive) ||
           row.category.contains(searchText_, Qt::CaseInsensitive);
}

void DebugLogViewModel::refilter() {
    filtered_.clear();
    for (const auto& row : entries_) {
        if (passes(row)) filtered_.push_back(&row);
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
    refilter();
    emit filterChanged();
}

void DebugLogViewModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    refilter();
    emit filterChanged();
}

void DebugLogViewModel::setSelectedIDs(std::set<QString> ids) {
    if (ids == selectedIDs_) return;
    selectedIDs_ = std::move(ids);
    emit selectedIDsChanged();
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
        applyEntries({});
    }
    emit loggingEnabledChanged(enabled);
    loadEntries();
}

void DebugLogViewModel::clearEntries() {
    log_.clear();
    loadEntries();
}

QString DebugLogViewModel::selectedEntriesText() const {
    QStringList lines;
    for (const LogRow* row : filtered_) {
        if (!selectedIDs_.contains(row->id)) continue;
        lines << QStringLiteral("[%1] [%2] [%3] %4")
                     .arg(row->time, levelText(row->entry.level), row->category, row->message);
    }
    return lines.join(QLatin1Char('\n'));
}

void DebugLogViewModel::copySelectedEntries() const {
    platform::workspace::setClipboardString(selectedEntriesText());
}

}  // namespace parlowen
