// One keystroke in the active prompt's editor with 50 prompts stored: the card's update of
// the store, the store's save to the settings file and the new initial prompt handed to the
// Whisper processor. Beside it, storing the same bytes with UserDefaults::setData alone. Both
// write to the same INI-backed defaults; sides alternate, after a warm-up; the medians of the
// rounds and their ratio are printed (goal: a keystroke under 16 ms, one frame).
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ViewModelTestSupport.hpp"
#include "ui/settings/NamedPromptRow.hpp"
#include "ui/settings/NamedPromptsListView.hpp"

namespace {

using parlowen::NamedPromptStore;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QTemporaryDir dir;
    auto defaults = std::make_shared<platform::settings::QSettingsDefaults>(
        std::filesystem::path(dir.filePath("Parlowen.conf").toStdString()));

    parlowen::testing::ViewModelRig rig;
    rig.prompts = std::make_shared<NamedPromptStore>(defaults);
    auto& store = *rig.prompts;
    const std::string text =
        "This discussion covers software development with Git, including commit, push, rebase, "
        "cherry-pick and branch operations, code review on pull requests, continuous "
        "integration pipelines, Kubernetes deployments and the release schedule.";
    for (int i = 1; i < 50; ++i) store.addPrompt("Prompt " + std::to_string(i), text);
    store.updatePrompt(store.prompts()[0].id, "Default", text);
    auto vm = rig.make();

    parlowen::NamedPromptsListView view(store);
    auto* editor = view.rows()[0]->editor();
    editor->moveCursor(QTextCursor::End);

    const int keysPerRound = 200;
    auto keystrokes = [&] {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < keysPerRound; ++i) {
            if (i % 2)
                QTest::keyClick(editor, Qt::Key_A);
            else
                QTest::keyClick(editor, Qt::Key_Backspace);
        }
        return double(clock.nsecsElapsed()) / keysPerRound / 1e6;
    };
    const auto bytes = NamedPromptStore::encodePrompts(store.prompts());
    auto storeOnly = [&] {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < keysPerRound; ++i)
            defaults->setData(NamedPromptStore::kPromptsKey, bytes);
        return double(clock.nsecsElapsed()) / keysPerRound / 1e6;
    };
    editor->insertPlainText(" ");  // so the first Backspace has something to take
    keystrokes();
    storeOnly();  // warm-up

    std::vector<double> keys;
    std::vector<double> stores;
    for (int round = 0; round < 9; ++round) {
        if (round % 2) {
            stores.push_back(storeOnly());
            keys.push_back(keystrokes());
        } else {
            keys.push_back(keystrokes());
            stores.push_back(storeOnly());
        }
    }
    if (rig.processor->get_initial_prompt() != store.activePrompt()->text) {
        std::fprintf(stderr, "the processor did not get the edited prompt\n");
        return 1;
    }
    const double key = median(keys);
    const double write = median(stores);
    std::printf("prompts stored: %zu, list bytes: %zu\n", store.prompts().size(), bytes.size());
    std::printf("keystroke in the active prompt: %.3f ms (median of %zu rounds)\n", key,
                keys.size());
    std::printf("setData of the same bytes:      %.4f ms (QSettings writes the file later)\n",
                write);
    std::printf("ratio keystroke / setData:      %.2f\n", key / write);
    std::printf("goal under 16 ms: %s\n", key < 16.0 ? "met" : "NOT met");
    return 0;
}
