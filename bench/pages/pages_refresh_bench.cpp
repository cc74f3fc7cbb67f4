// Time per refresh of the two list pages, each beside the work it cannot avoid:
//  - History: from a change of the search text to the rebuilt card list, over 10,000 saved
//    transcripts, beside the store's search_history and search_count called directly.
//  - Debug Log: a refresh of a 5 MiB log (read, parse, filter, list update and repaint),
//    beside DebugLogger::parse of the same bytes.
// Warm-up first, sides alternated, the median of the rounds and the ratio printed (goal: under
// 100 ms per refresh). Runs on the offscreen platform; needs no display.
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "HistoryPageSupport.hpp"
#include "TempDir.hpp"
#include "ViewModelTestSupport.hpp"
#include "dictation/HistoryService.hpp"
#include "logging/DebugLogger.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "ui/pages/DebugLogView.hpp"
#include "ui/pages/HistoryCard.hpp"
#include "ui/pages/HistoryView.hpp"

namespace {

using namespace parlowen;
// An odd round count, so the median below is a single middle value: index 7 of 15.
constexpr int kRounds = 15;

// Takes a copy and sorts it, then picks index size/2. With an even count this is the upper of the
// two middle values. Callers always pass kRounds values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Converts nanoseconds to milliseconds. For example, 2,500,000 ns becomes 2.5 ms.
double msSince(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// Runs the event loop until `done` holds, sleeping only while no event is pending, so the
// wait adds no polling delay of its own.
void runUntil(const std::function<bool()>& done) {
    // A wait whose condition never holds gives up after 20 s instead of hanging, and that round
    // then counts about 20 s.
    QElapsedTimer limit;
    limit.start();
    while (!done() && limit.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Prints both medians and their ratio. The ratio is shown as 0 when the reference median is 0, so
// nothing is divided by zero. The goal is judged on the page median alone: p = 42, r = 6 prints
// 7.00x and met.
void report(const char* name, const char* reference, const std::vector<double>& page,
            const std::vector<double>& ref) {
    const double p = median(page), r = median(ref);
    std::printf("%-34s %8.2f ms per refresh\n", name, p);
    std::printf("%-34s %8.2f ms\n", reference, r);
    std::printf("%-34s %8.2fx (goal: page under 100 ms: %s)\n\n", "ratio page / reference",
                r > 0 ? p / r : 0.0, p < 100 ? "met" : "NOT met");
}

void historyBench(const std::filesystem::path& folder) {
    // Fills a store with 10,000 rows of 24 words drawn from 12. The generator is seeded with 7, so
    // every run searches the same text.
    auto store = quorvale::core::TranscriptStore::create((folder / "t.db").string());
    std::mt19937 random(7);
    const char* words[] = {"meeting",  "report", "budget", "invoice",  "travel",  "release",
                           "customer", "design", "review", "schedule", "install", "update"};
    for (int i = 0; i < 10000; ++i) {
        std::string text = "Dictation " + std::to_string(i) + ":";
        for (int w = 0; w < 24; ++w) text += std::string(" ") + words[random() % 12];
        store->add_transcript(text, std::nullopt, "ggml-base.bin");
    }
    testing::ViewModelRig rig;
    auto service = std::make_shared<HistoryService>(store);
    auto owned = testing::viewModelOver(rig, service);
    TranscriptionViewModel& vm = *owned;
    HistoryView page(vm);
    page.resize(800, 700);
    page.show();
    // Waits up to 10 s for the first page of 20 rows, the same page size the direct search asks
    // for below.
    if (!QTest::qWaitFor([&] { return vm.history().size() == 20; }, 10000)) {
        std::fprintf(stderr, "the first history page never arrived\n");
        std::exit(1);
    }

    // A shared counter rotates these four queries, so each page search changes the search text
    // from the one before.
    const std::string queries[] = {"budget invoice", "release customer", "design review",
                                   "travel schedule"};
    int turn = 0;
    auto pageSearch = [&] {
        const std::string q = queries[turn++ % 4];
        QElapsedTimer t;
        t.start();
        page.setSearchText(QString::fromStdString(q));
        // The condition that the first card shows the first row makes the wait end only after the
        // card list is rebuilt for this query, not while it still shows the previous results.
        runUntil([&] {
            return !vm.isLoadingHistory() && !vm.history().empty() &&
                   vm.history().front().text.find(q) != std::string::npos &&
                   !page.cards().empty() &&
                   page.cards().front()->transcript() == vm.history().front();
        });
        page.repaint();
        return msSince(t);
    };
    // Runs only the store work the page cannot avoid: one page of 20 rows from offset 0 and the
    // total count.
    auto direct = [&] {
        const std::string q = queries[turn++ % 4];
        QElapsedTimer t;
        t.start();
        auto rows = store->search_history(q, 20, 0);
        auto count = store->search_count(q);
        (void)rows;
        (void)count;
        return msSince(t);
    };
    // Three untimed pairs first, so first-use costs stay out of the rounds.
    for (int i = 0; i < 3; ++i) {
        pageSearch();
        direct();
    }
    std::vector<double> a, b;
    for (int i = 0; i < kRounds; ++i) {
        // The side that runs first alternates each round, so any cost left behind by the previous
        // call falls on both sides equally.
        if (i % 2) {
            a.push_back(pageSearch());
            b.push_back(direct());
        } else {
            b.push_back(direct());
            a.push_back(pageSearch());
        }
    }
    report("History: search to rebuilt list", "store search_history + search_count", a, b);
}

void logBench(const std::filesystem::path& folder) {
    auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    DebugLogger logger(folder / "log", defaults);
    // Two 5 MiB logs that differ in their last line, so every refresh replaces the list.
    std::string text;
    const char* categories[] = {"Audio", "Hotkey", "Model", "Transcription", "ViewModel"};
    const char* levels[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    auto start = std::chrono::system_clock::now();
    int i = 0;
    // Stops just under 5 MiB, leaving room for the final line. Timestamps are 1 ms apart, the
    // level cycles every 4 lines and the category every 5.
    while (text.size() < 5 * 1024 * 1024 - 200) {
        text += "[" + DebugLogger::formatTimestamp(start + std::chrono::milliseconds(i)) + "] [" +
                levels[i % 4] + "] [" + categories[i % 5] + "] Event number " + std::to_string(i) +
                " with a message of a usual length for this log\n";
        ++i;
    }
    // Both variants share the body and differ only in the closing "last A" or "last B".
    const std::string variants[] = {
        text + "[" + DebugLogger::formatTimestamp(start) + "] [INFO] [Audio] last A\n",
        text + "[" + DebugLogger::formatTimestamp(start) + "] [INFO] [Audio] last B\n"};
    // Truncates and rewrites the whole file, so each refresh reads a complete new log.
    auto write = [&](int v) {
        std::ofstream out(logger.logFileURL(), std::ios::binary | std::ios::trunc);
        out << variants[v];
    };
    write(0);
    // Shows whether reading through the logger yields as many entries as parsing the bytes
    // directly.
    std::printf("log: %zu entries parsed directly, %zu read through the logger\n",
                DebugLogger::parse(variants[0]).size(), logger.readEntries().size());
    DebugLogViewModel::Log log;
    log.readLines = [&] { return logger.readLines(); };
    log.clear = [&] { logger.clear(); };
    log.logFilePath = QString::fromStdString(logger.logFileURL().string());
    DebugLogView page(std::make_unique<DebugLogViewModel>(log, defaults));
    page.resize(900, 600);
    page.show();
    // The automatic reloads are stopped so none of them lands inside a timed refresh.
    page.refreshTimer()->stop();  // refreshes are driven here
    // Every generated body line contains "Event number", so the filter is exercised across the
    // whole log.
    page.viewModel().setSearchText("number");
    int turn = 0;
    auto refresh = [&] {
        // The file is written before the timer starts, so the disk write is not counted.
        write(turn++ % 2);
        bool done = false;
        // The connection is made before loadEntries, so a load that finishes at once still sets
        // the flag.
        auto connection = QObject::connect(&page.viewModel(), &DebugLogViewModel::loadFinished,
                                           [&] { done = true; });
        QElapsedTimer t;
        t.start();
        page.viewModel().loadEntries();
        runUntil([&] { return done; });
        page.list()->repaint();
        const double ms = msSince(t);
        // Disconnecting matters because the lambda holds `done` by reference: a later loadFinished
        // would otherwise write to a variable that no longer exists.
        QObject::disconnect(connection);
        return ms;
    };
    auto parse = [&] {
        // Shares the turn counter with refresh, so both sides alternate between the two variants.
        const std::string& bytes = variants[turn++ % 2];
        QElapsedTimer t;
        t.start();
        auto entries = DebugLogger::parse(bytes);
        (void)entries;
        return msSince(t);
    };
    for (int w = 0; w < 2; ++w) {
        refresh();
        parse();
    }
    std::printf("log: %zu bytes, %zu entries\n", variants[0].size(),
                page.viewModel().entries().size());
    std::vector<double> a, b;
    for (int r = 0; r < kRounds; ++r) {
        if (r % 2) {
            a.push_back(refresh());
            b.push_back(parse());
        } else {
            b.push_back(parse());
            a.push_back(refresh());
        }
    }
    report("Debug Log: refresh of 5 MiB", "DebugLogger::parse of the bytes", a, b);
}

}  // namespace

int main(int argc, char** argv) {
    // The last argument 0 keeps a platform the caller already chose. Otherwise offscreen is set,
    // so no display is needed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testsupport::TempDir dir;
    // Setting the variable to any value skips the history part and runs only the log part.
    if (!getenv("PAGES_BENCH_LOG_ONLY")) historyBench(dir.path());
    logBench(dir.path());
    return 0;
}
