// The model cards in each of their displays, grabbed on a real X server and checked for their
// texts and the colours of the card and its controls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <QAccessible>

#include <atomic>
#include <cmath>
#include <limits>

#include "ContrastSupport.hpp"
#include "DecimalCommaLocale.hpp"
#include "DownloadGate.hpp"
#include "ScreenshotSupport.hpp"
#include "TempDir.hpp"
#include "ViewModelTestSupport.hpp"
#include "ui/ContentView.hpp"
#include "ui/FocusRing.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/pages/ManagedModelRow.hpp"
#include "ui/pages/ModelsView.hpp"

namespace parlowen {
namespace {

using Display = ManagedModelRow::Display;

using testing::saveShot;

QColor pixel(const QImage& shot, QPoint at) {
    const qreal ratio = shot.devicePixelRatio();
    return shot.pixelColor(int(at.x() * ratio), int(at.y() * ratio));
}

bool greenish(const QColor& c) { return c.green() > c.red() + 5 && c.green() > c.blue() + 5; }

ManagedModel whisperBase(bool downloaded) {
    return {TranscriptionEngineKind::whisper,
            "ggml-base.bin",
            "Base",
            "Lightest and quick — fine for short, clear notes.",
            "135 MB · Fast",
            downloaded,
            false};
}

ManagedModel parakeet(bool downloaded) {
    return {TranscriptionEngineKind::parakeet,
            "v3",
            "Parakeet v3",
            "Multilingual · runs on the CPU.",
            "~500 MB · Very fast",
            downloaded,
            true};
}

TEST(ManagedModelRowTest, DisplayPrecedence) {
    struct Case {
        bool downloaded, problem, active, downloading, activating;
        Display display;
    };
    const Case cases[] = {
        {true, false, true, true, true, Display::downloading},
        {false, true, false, true, false, Display::downloading},
        {true, false, true, false, true, Display::activating},
        {false, true, false, false, false, Display::damaged},
        {false, false, true, false, false, Display::notDownloaded},
        {true, false, true, false, false, Display::active},
        {true, false, false, false, false, Display::inactive},
        // Downloaded, with a problem: loading it ended the application at the last launch.
        {true, true, false, false, false, Display::inactive},
    };
    for (const Case& c : cases) {
        ManagedModel model = whisperBase(c.downloaded);
        if (c.problem) model.problem = "Damaged file: the file ends inside tensor x";
        EXPECT_EQ(ManagedModelRow::displayFor(model, c.active, c.downloading, c.activating),
                  c.display);
    }
}

TEST(ManagedModelRowTest, PercentTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::tuple<double, double, QString>> cases = {
        {0.999, 0.999, "99%"}, {1.5, 1, "100%"},  {-0.2, 0, "0%"},      {nan, 0, "0%"},
        {inf, 0, "0%"},        {0.5, 0.5, "50%"}, {0.289, 0.289, "28%"}};
    for (const auto& [progress, fraction, text] : cases) {
        EXPECT_EQ(ManagedModelRow::barFraction(progress), fraction) << progress;
        EXPECT_EQ(ManagedModelRow::percentText(progress), text) << progress;
    }
}

TEST(ManagedModelRowTest, CardsInEachDisplay) {
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    layout->setSpacing(10);
    struct Card {
        const char* shot;
        ManagedModel model;
        bool active, downloading;
        double progress;
        bool activating;
        std::vector<QString> texts;
    };
    const std::vector<Card> cards = {
        {"active", parakeet(true), true, false, 0, false, {"Parakeet v3", "Recommended", "Active"}},
        {"downloading", whisperBase(false), false, true, 0.42, false, {"Base", "42%"}},
        {"activating", whisperBase(true), true, false, 0, true, {"Activating…"}},
        {"plain", whisperBase(false), false, false, 0, false, {"Download", "135 MB · Fast"}},
        {"inactive", whisperBase(true), false, false, 0, false, {"Activate"}},
        // The active model's file deleted: the engine still holds it, the card offers it again.
        {"deleted while active", whisperBase(false), true, false, 0, false, {"Download"}},
    };
    std::vector<ManagedModelRow*> rows;
    for (const Card& card : cards) {
        auto* row = new ManagedModelRow(&page);
        row->setState(card.model, card.active, card.downloading, card.progress, card.activating);
        layout->addWidget(row);
        rows.push_back(row);
    }
    page.resize(640, 680);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QTest::qWait(50);
    const QImage shot = saveShot(&page, "model-cards");

    for (std::size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(cards[i].shot);
        QStringList texts;
        for (auto* label : rows[i]->findChildren<QLabel*>()) {
            if (label->isVisibleTo(rows[i])) texts << label->text();
        }
        for (auto* button : rows[i]->findChildren<QPushButton*>()) texts << button->text();
        const QString all = texts.join("\n");
        for (const QString& text : cards[i].texts)
            EXPECT_TRUE(all.contains(text)) << all.toStdString();
        // No control is squeezed below what it needs.
        for (auto* w : rows[i]->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(rows[i]) || qobject_cast<QLabel*>(w) == nullptr) continue;
            EXPECT_GE(w->width(), std::min(w->sizeHint().width(), w->minimumSizeHint().width()))
                << static_cast<QLabel*>(w)->text().toStdString();
        }
    }
    // The active card is tinted green inside; the plain card and the card of a deleted active
    // model are not.
    const QPoint inActive = rows[0]->mapTo(&page, QPoint(rows[0]->width() / 2, 4));
    EXPECT_TRUE(greenish(pixel(shot, inActive))) << pixel(shot, inActive).name().toStdString();
    for (std::size_t i : {3u, 5u}) {
        const QPoint inside = rows[i]->mapTo(&page, QPoint(rows[i]->width() / 2, 4));
        EXPECT_FALSE(greenish(pixel(shot, inside)))
            << cards[i].shot << " " << pixel(shot, inside).name().toStdString();
    }
    EXPECT_FALSE(rows[0]->findChild<QLabel*>("recommendedBadge") == nullptr);
    EXPECT_FALSE(rows[1]->findChild<QLabel*>("recommendedBadge")->isVisibleTo(rows[1]));
    // The downloading card's bar is filled to 42 %.
    auto* bar = rows[1]->findChild<QProgressBar*>("downloadBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->width(), 80);
    EXPECT_EQ(bar->value(), 420);
    // "Activate": white on green at 4.5:1.
    auto* activate = rows[4]->findChild<QPushButton*>("activateButton");
    ASSERT_NE(activate, nullptr);
    const QColor fill = pixel(shot, activate->mapTo(&page, QPoint(3, activate->height() / 2)));
    const QColor label = testing::inkIn(
        shot, QRect(activate->mapTo(&page, QPoint(4, 3)), activate->size() - QSize(8, 6)), fill);
    EXPECT_GE(testing::contrastRatio(label, fill), 4.5)
        << label.name().toStdString() << " on " << fill.name().toStdString();
    // The downloaded inactive card offers delete with its tooltip.
    auto* trash = rows[4]->findChild<QToolButton*>("deleteButton");
    ASSERT_NE(trash, nullptr);
    EXPECT_EQ(trash->toolTip(), "Delete model");

    int downloads = 0, activations = 0, deletions = 0;
    rows[3]->onDownload = [&] { ++downloads; };
    rows[4]->onActivate = [&] { ++activations; };
    rows[4]->onDelete = [&] { ++deletions; };
    QTest::mouseClick(rows[3]->findChild<QPushButton*>("downloadButton"), Qt::LeftButton);
    QTest::mouseClick(rows[4]->findChild<QPushButton*>("activateButton"), Qt::LeftButton);
    QTest::mouseClick(trash, Qt::LeftButton);
    EXPECT_EQ(std::tuple(downloads, activations, deletions), std::tuple(1, 1, 1));
}

// A catalogue of two models, base on disk, or the catalogue given.
class ListedFiles : public WhisperModelFiles {
  public:
    std::vector<quorvale::core::ModelInfoWithStatus> models = {
        {"ggml-base.bin", "", 142000000, "Base model", true},
        {"ggml-small.bin", "", 660000000, "Small model", false}};
    std::atomic<int> downloads{0};
    std::vector<quorvale::core::ModelInfoWithStatus> availableModels() override { return models; }
    void download(const std::string&, std::shared_ptr<quorvale::core::DownloadProgressCallback>,
                  std::stop_token) override {
        ++downloads;
    }
    void remove(const std::string&) override {}
};

// A Models page's dependencies without a network: Parakeet is not under `dir` and its download
// does nothing, and downloads are noted in `registry`. The Whisper downloader is the test's.
ModelsViewModelDependencies offlineDeps(const std::filesystem::path& dir,
                                        ModelDownloadRegistry& registry) {
    ModelsViewModelDependencies deps;
    deps.parakeetFolder = dir / "parakeet";
    deps.parakeetComplete = [](const std::filesystem::path&) { return false; };
    deps.downloadParakeet = [](bool, const std::function<void(double)>&, std::stop_token) {};
    deps.registry = &registry;
    return deps;
}

TEST(ModelsPageTest, SectionsCardsAndBanner) {
    testing::ViewModelRig rig;
    rig.models->setLoaded(true, "ggml-base.bin");
    auto transcription = rig.make();
    bool activated = false;
    rig.activeModels->activate(TranscriptionEngineKind::whisper, "ggml-base.bin",
                               [&] { activated = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return activated; }, 10000));
    rig.models->setLoaded(true, "ggml-base.bin");
    testing::ViewModelRig::settle();
    ASSERT_EQ(rig.activeModels->activeFilename(), "ggml-base.bin");
    ASSERT_TRUE(transcription->isModelLoaded());

    ::testsupport::TempDir dir;
    ModelDownloadRegistry registry;
    ModelsViewModelDependencies deps = offlineDeps(dir.path(), registry);
    deps.makeDownloader = [] { return std::make_shared<ListedFiles>(); };
    deps.whisperFolder = dir.path() / "support" / "models";
    auto vm = std::make_unique<ModelsViewModel>(deps);
    ModelsViewModel* model = vm.get();
    ModelsView page(*transcription, *rig.activeModels, std::move(vm));
    model->error = "Download failed: HTTP error: 404 Not Found";
    emit model->changed();
    page.resize(760, 720);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    testing::ViewModelRig::settle();
    QTest::qWait(50);
    const QImage shot = saveShot(&page, "models-page");

    auto* parakeetSection = page.findChild<QWidget*>("parakeetSection");
    auto* whisperSection = page.findChild<QWidget*>("whisperSection");
    ASSERT_TRUE(parakeetSection && whisperSection);
    EXPECT_LT(parakeetSection->mapTo(&page, QPoint()).y(),
              whisperSection->mapTo(&page, QPoint()).y());
    EXPECT_EQ(parakeetSection->findChildren<ManagedModelRow*>().size(), 1u);
    // Where a model file can be placed by hand, under the Whisper section's title.
    auto* folderText = whisperSection->findChild<QLabel*>("whisperFolderText");
    ASSERT_NE(folderText, nullptr);
    EXPECT_TRUE(folderText->isVisibleTo(&page));
    EXPECT_TRUE(folderText->text().contains(
        QString::fromStdString((dir.path() / "support" / "models").string())));
    auto* base = page.findChild<ManagedModelRow*>("whisper:ggml-base.bin");
    auto* small = page.findChild<ManagedModelRow*>("whisper:ggml-small.bin");
    ASSERT_TRUE(base && small);
    EXPECT_EQ(base->display(), Display::active);
    EXPECT_EQ(small->display(), Display::notDownloaded);
    EXPECT_TRUE(greenish(pixel(shot, base->mapTo(&page, QPoint(base->width() / 2, 4)))));

    auto* banner = page.findChild<QWidget*>("errorBanner");
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisibleTo(&page));
    EXPECT_EQ(page.findChild<QLabel*>("errorText")->text(),
              "Download failed: HTTP error: 404 Not Found");
    const QColor tint =
        pixel(shot, banner->mapTo(&page, QPoint(banner->width() - 6, banner->height() / 2)));
    EXPECT_GT(tint.red(), tint.blue() + 5) << tint.name().toStdString();
    // The banner's text reads at 4.5:1 on its tint.
    auto* errorText = page.findChild<QLabel*>("errorText");
    const QColor ink =
        testing::inkIn(shot, QRect(errorText->mapTo(&page, QPoint()), errorText->size()), tint);
    EXPECT_GE(testing::contrastRatio(ink, tint), 4.5) << ink.name().toStdString();

    QTest::mouseClick(page.findChild<QPushButton*>("dismissButton"), Qt::LeftButton);
    testing::ViewModelRig::settle();
    EXPECT_FALSE(banner->isVisibleTo(&page));
    EXPECT_EQ(model->error, std::nullopt);

    // An activation that fails (here: no Parakeet engine) shows in the banner too, until
    // dismissed.
    rig.activeModels->activate(TranscriptionEngineKind::parakeet, "v3");
    testing::ViewModelRig::settle();
    EXPECT_TRUE(banner->isVisibleTo(&page));
    EXPECT_EQ(page.findChild<QLabel*>("errorText")->text(),
              "Parakeet load failed: no Parakeet engine available");
    saveShot(&page, "models-page-activation-failed");
    // The cards of the earlier rendering are gone from sight, not left where they stood.
    int shownRows = 0;
    for (auto* row : page.findChildren<ManagedModelRow*>()) shownRows += row->isVisibleTo(&page);
    EXPECT_EQ(shownRows, 3);
    QTest::mouseClick(page.findChild<QPushButton*>("dismissButton"), Qt::LeftButton);
    testing::ViewModelRig::settle();
    EXPECT_FALSE(banner->isVisibleTo(&page));
    EXPECT_EQ(rig.activeModels->lastActivationFailure(), std::nullopt);
}

// The main window at its smallest size on the Models page, over `files` (five Whisper models,
// the two smallest downloaded) as the standard downloader: the lower cards are scrolled out of
// view.
struct SmallModelsWindow {
    SmallModelsWindow(testing::ViewModelRig& rig, TranscriptionViewModel& transcription,
                      const std::shared_ptr<ListedFiles>& files)
        : rig(rig), transcription(transcription) {
        files->models = {{"ggml-tiny.bin", "", 77000000, "Tiny model", true},
                         {"ggml-base.bin", "", 142000000, "Base model", true},
                         {"ggml-small.bin", "", 466000000, "Small model", false},
                         {"ggml-medium.bin", "", 1500000000, "Medium model", false},
                         {"ggml-large-v3.bin", "", 3100000000, "Large model", false}};
        ModelsViewModelDependencies::setStandardDownloaderForTesting(
            [files]() -> std::shared_ptr<WhisperModelFiles> { return files; });
    }
    ~SmallModelsWindow() {
        view.reset();
        ModelsViewModelDependencies::setStandardDownloaderForTesting({});
    }

    void open() {
        view =
            std::make_unique<ContentView>(transcription, *rig.activeModels, NavigationItem::models);
        view->resize(ContentView::minimumWidth, ContentView::minimumHeight);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->isActiveWindow(); }, 10000));
        testing::ViewModelRig::settle();
        page = qobject_cast<ModelsView*>(view->currentPage());
        ASSERT_NE(page, nullptr);
        area = page->findChild<QScrollArea*>();
        ASSERT_NE(area, nullptr);
        ASSERT_GT(area->verticalScrollBar()->maximum(), 0);
    }

    testing::ViewModelRig& rig;
    TranscriptionViewModel& transcription;
    std::unique_ptr<ContentView> view;
    ModelsView* page = nullptr;
    QScrollArea* area = nullptr;
};

// The focus stays on the card whose button the keyboard pressed, in sight, while the card is
// rebuilt: on the card itself through "Activating…" to "Active" (Tab then goes on to the card's
// trash), on "Download" again after a download that failed, on "Download" where a deleted
// model's "Activate" and trash were. Never back at the sidebar.
TEST(ModelsPageTest, ACardKeepsTheFocusThroughItsActions) {
    testing::ViewModelRig rig;
    auto transcription = rig.make();
    // Downloads fail as without a network; a deleted file is no longer on disk.
    class FailingFiles : public ListedFiles {
      public:
        void download(const std::string&, std::shared_ptr<quorvale::core::DownloadProgressCallback>,
                      std::stop_token) override {
            throw quorvale::core::CoreError::downloadFailed("Could not resolve host");
        }
        void remove(const std::string& name) override {
            for (auto& model : models)
                if (model.file_name == name) model.is_downloaded = false;
        }
    };
    auto files = std::make_shared<FailingFiles>();
    SmallModelsWindow window(rig, *transcription, files);
    ASSERT_NO_FATAL_FAILURE(window.open());
    ContentView& view = *window.view;
    ModelsView* page = window.page;
    ModelsViewModel& model = page->viewModel();
    QScrollArea* area = window.area;

    struct Case {
        const char* card;
        const char* button;
        std::function<bool()> done;  // what the pressed button started has ended
        const char* focused;         // the control with the focus after, or the card itself
    };
    const Case cases[] = {
        {"whisper:ggml-base.bin", "activateButton",
         [&] {
             if (rig.activeModels->activeFilename() != "ggml-base.bin") return false;
             if (!transcription->isModelLoaded()) rig.models->setLoaded(true, "ggml-base.bin");
             return true;
         },
         nullptr},
        {"whisper:ggml-large-v3.bin", "downloadButton",
         [&] { return model.error.has_value() && !model.downloadingModel; }, "downloadButton"},
        {"whisper:ggml-tiny.bin", "deleteButton", [&] { return !files->models[0].is_downloaded; },
         "downloadButton"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        auto* card = page->findChild<ManagedModelRow*>(c.card);
        ASSERT_NE(card, nullptr);
        auto* button = card->findChild<QAbstractButton*>(c.button);
        ASSERT_NE(button, nullptr);
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Space);
        ASSERT_TRUE(QTest::qWaitFor(c.done, 10000));
        ManagedModelRow* now = nullptr;
        const auto kept = [&] {
            testing::ViewModelRig::settle();
            QWidget* focus = QApplication::focusWidget();
            now = page->findChild<ManagedModelRow*>(c.card);
            if (!focus || !now || !now->isVisible()) return false;
            const QRect at(focus->mapTo(area->viewport(), QPoint()), focus->size());
            return (focus == now || now->isAncestorOf(focus)) &&
                   area->viewport()->rect().contains(at);
        };
        const bool isKept = QTest::qWaitFor(kept, 10000);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(isKept) << "the focus is on "
                            << (focus ? focus->metaObject()->className() : "nothing") << " "
                            << (focus ? focus->objectName().toStdString() : "") << " at y = "
                            << (focus ? focus->mapTo(area->viewport(), QPoint()).y() : 0);
        EXPECT_EQ(focus->objectName().toStdString(), c.focused ? c.focused : c.card);
        ASSERT_NE(ui::FocusRing::current(), nullptr) << "the ring went with the focus";
        EXPECT_EQ(ui::FocusRing::current()->target(), focus);
        if (focus == now) {
            EXPECT_EQ(now->accessibleName(), "Base");
            saveShot(&view, "models-focus-on-activated-card");
            QTest::keyClick(focus, Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), now->findChild<QWidget*>("deleteButton"));
        }
    }
    saveShot(&view, "models-focus-kept");
}

// A download's progress ticks (one a megabyte) move the card's bar where it is: the focus stays
// on the control it is on, and the page stays where the user scrolled it, not pinned to the
// focused card.
TEST(ModelsPageTest, ProgressTicksLeaveTheFocusAndTheScrollAlone) {
    testing::ViewModelRig rig;
    auto transcription = rig.make();
    // Each download reports the fractions the test hands it, until it is stopped.
    class SteppedFiles : public ListedFiles {
      public:
        void report(double fraction) { gate_.push(testing::Report{fraction * 1000, 1000}); }
        void download(const std::string&,
                      std::shared_ptr<quorvale::core::DownloadProgressCallback> callback,
                      std::stop_token stop) override {
            gate_.run(stop, [&](const testing::Report& r) {
                callback->on_progress(quorvale::core::DownloadProgress::downloading(
                    static_cast<std::uint64_t>(r.downloaded), static_cast<std::uint64_t>(r.total)));
            });
        }

      private:
        testing::Gate gate_;
    };
    auto files = std::make_shared<SteppedFiles>();
    SmallModelsWindow window(rig, *transcription, files);
    ASSERT_NO_FATAL_FAILURE(window.open());
    ModelsView* page = window.page;
    ModelsViewModel& model = page->viewModel();
    QScrollArea* area = window.area;
    auto* scroll = area->verticalScrollBar();
    const QString id = "whisper:ggml-large-v3.bin";
    // The card of the earlier rendering is hidden at once, deleted later.
    const auto shownCard = [&]() -> ManagedModelRow* {
        for (auto* card : page->findChildren<ManagedModelRow*>(id))
            if (card->isVisible()) return card;
        return nullptr;
    };

    // The user scrolls down to the last card and clicks its "Download"; the card, now showing
    // the progress, takes the focus over from the button.
    ASSERT_NE(shownCard(), nullptr);
    auto* download = shownCard()->findChild<QPushButton*>("downloadButton");
    ASSERT_NE(download, nullptr);
    area->ensureWidgetVisible(download);
    QTest::mouseClick(download, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            testing::ViewModelRig::settle();
            return shownCard() && shownCard()->display() == Display::downloading &&
                   QApplication::focusWidget() == shownCard();
        },
        10000));
    // Then scrolls up to read the other cards while it downloads.
    scroll->setValue(0);
    testing::ViewModelRig::settle();
    ASSERT_EQ(scroll->value(), 0);
    QWidget* focus = QApplication::focusWidget();
    auto* bar = shownCard()->findChild<QProgressBar*>("downloadBar");
    ASSERT_NE(bar, nullptr);

    for (double fraction : {0.1, 0.2, 0.3}) files->report(fraction);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto* shown =
                shownCard() ? shownCard()->findChild<QProgressBar*>("downloadBar") : nullptr;
            return shown && shown->value() == 300;
        },
        10000));
    testing::ViewModelRig::settle();  // the focus's second scroll, queued
    EXPECT_EQ(scroll->value(), 0) << "pinned to the focused card, at the end " << scroll->maximum();
    EXPECT_EQ(QApplication::focusWidget(), focus);
    EXPECT_EQ(shownCard()->findChild<QProgressBar*>("downloadBar"), bar);
    EXPECT_EQ(shownCard()->findChild<QLabel*>("downloadPercent")->text(), "30%");

    model.cancelWhisperDownload();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !ModelDownloadRegistry::shared().isRunning(id.toStdString()); }, 60000));
}

// The accessible element of `widget` among those under `root`, as a screen reader walks them.
bool reachableFrom(QAccessibleInterface* root, QWidget* widget, int depth = 0) {
    if (root == nullptr || depth > 8) return false;
    if (root->object() == widget) return true;
    for (int i = 0; i < root->childCount(); ++i) {
        if (reachableFrom(root->child(i), widget, depth + 1)) return true;
    }
    return false;
}

// A damaged file's card says why and offers to download it again or to delete it; the card of a
// model whose load ended Parlowen at the last launch says so beside Activate. The messages wrap
// inside the card, read at 4.5:1 and reach screen readers.
TEST(ModelsPageTest, CardsSayWhyAModelCannotBeUsed) {
    testing::ViewModelRig rig;
    auto transcription = rig.make();
    ::testsupport::TempDir dir;
    ModelDownloadRegistry registry;
    const std::string damage =
        "the file ends inside tensor decoder.blocks.0.mlp.0.weight, 97 MB before the size its "
        "header gives";
    auto files = std::make_shared<ListedFiles>();
    files->models = {{"ggml-base.bin", "", 142000000, "Base model", false, damage},
                     {"ggml-small.bin", "", 660000000, "Small model", true}};
    ModelsViewModelDependencies deps = offlineDeps(dir.path(), registry);
    deps.makeDownloader = [files] { return files; };
    deps.crashedModels = [] { return std::vector<std::string>{"ggml-small.bin"}; };
    ModelsView page(*transcription, *rig.activeModels, std::make_unique<ModelsViewModel>(deps));
    page.resize(560, 900);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    testing::ViewModelRig::settle();
    const QImage shot = saveShot(&page, "models-page-damaged-file");

    struct Card {
        const char* row;
        Display display;
        std::string problem;
        const char* button;
        QString buttonText;
    };
    const Card cards[] = {
        {"whisper:ggml-base.bin", Display::damaged, "Damaged file: " + damage, "downloadButton",
         "Download Again"},
        {"whisper:ggml-small.bin", Display::inactive,
         "Loading this model ended Parlowen at the last launch, so Parlowen does not load it on "
         "its own. Activate it to try again.",
         "activateButton", "Activate"},
    };
    for (const Card& c : cards) {
        SCOPED_TRACE(c.row);
        auto* card = page.findChild<ManagedModelRow*>(c.row);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->display(), c.display);
        auto* button = card->findChild<QPushButton*>(c.button);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), c.buttonText);
        EXPECT_NE(card->findChild<QToolButton*>("deleteButton"), nullptr);

        auto* text = card->findChild<QLabel*>("problemText");
        ASSERT_NE(text, nullptr);
        ASSERT_TRUE(text->isVisibleTo(&page));
        EXPECT_EQ(text->text().toStdString(), c.problem);
        // Wrapped onto more lines, each whole, inside the card and clear of its controls.
        EXPECT_GT(text->height(), text->fontMetrics().lineSpacing() * 3 / 2);
        EXPECT_GE(text->height(), text->heightForWidth(text->width()));
        const QRect inCard(text->mapTo(card, QPoint()), text->size());
        EXPECT_TRUE(card->rect().contains(inCard));
        EXPECT_LT(inCard.right(), button->mapTo(card, QPoint()).x());
        // Readable on the card's fill.
        const QColor fill = pixel(shot, card->mapTo(&page, QPoint(card->width() / 2, 4)));
        const QColor ink =
            testing::inkIn(shot, QRect(text->mapTo(&page, QPoint()), text->size()), fill);
        EXPECT_GE(testing::contrastRatio(ink, fill), 4.5)
            << ink.name().toStdString() << " on " << fill.name().toStdString();
        // A screen reader reads it as part of the card.
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(text);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->text(QAccessible::Name).toStdString(), c.problem);
        EXPECT_TRUE(reachableFrom(QAccessible::queryAccessibleInterface(card), text));
    }

    // "Download Again" fetches the file anew.
    QTest::mouseClick(page.findChild<ManagedModelRow*>("whisper:ggml-base.bin")
                          ->findChild<QPushButton*>("downloadButton"),
                      Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return files->downloads == 1; }, 10000));
}

// Under a German desktop's locale the sizes keep their decimal point, as they are written
// everywhere else.
TEST(ModelsPageTest, SizeTextsKeepTheDecimalPointUnderAGermanLocale) {
    testing::ViewModelRig rig;
    auto transcription = rig.make();
    ::testsupport::TempDir dir;
    ModelDownloadRegistry registry;
    ModelsViewModelDependencies deps = offlineDeps(dir.path(), registry);
    deps.makeDownloader = [] {
        auto files = std::make_shared<ListedFiles>();
        files->models = {{"ggml-base.bin", "", 142000000, "Base model", false},
                         {"ggml-large-v3-turbo.bin", "", 1620000000, "Large model", false},
                         {"ggml-huge.bin", "", 13421772800, "Huge model", false}};
        return files;
    };

    ::testsupport::DecimalCommaLocale german;
    ASSERT_EQ(german.problem(), "");
    // Qt's own default locale follows the desktop too.
    struct QtLocale {
        QLocale previous;
        QtLocale() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
        ~QtLocale() { QLocale::setDefault(previous); }
    } qtGerman;
    ModelsView page(*transcription, *rig.activeModels, std::make_unique<ModelsViewModel>(deps));
    page.resize(760, 720);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    testing::ViewModelRig::settle();
    saveShot(&page, "models-page-german-locale");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"whisper:ggml-base.bin", "135 MB · Fast"},
        {"whisper:ggml-large-v3-turbo.bin", "1.5 GB · Slower"},
        {"whisper:ggml-huge.bin", "12.5 GB"},
    };
    for (const auto& [row, meta] : cases) {
        auto* card = page.findChild<ManagedModelRow*>(row);
        ASSERT_NE(card, nullptr) << row;
        EXPECT_EQ(card->findChild<QLabel*>("modelMeta")->text().toStdString(), meta) << row;
    }
}

}  // namespace
}  // namespace parlowen
