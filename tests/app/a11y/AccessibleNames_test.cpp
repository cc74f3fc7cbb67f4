// Every page of the main window, every step of the onboarding flow and the prompt menu, read
// the way a screen reader reads them: over the accessibility bus, from another process. Each
// control and progress bar there has a name, no two controls cover each other, the hotkey's key
// caps read as their keys, and the prompt menu names its prompts and marks the chosen and the
// highlighted one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "AccessibleTree.hpp"
#include "ChildLines.hpp"
#include "ServiceTestSupport.hpp"

namespace parlowen::testing {
namespace {

// Sanitizer runs are several times slower: every wait stretches by their scale.
qint64 scaled(qint64 ms) { return ms * EventLoop::timeoutScale(); }

// The pages application (PagesApp.hpp) as a child process on the test's X server and bus.
class PagesProcess {
  public:
    PagesProcess() {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QCoreApplication::applicationFilePath(), {"--pages-app"});
        ready_ = readChildLine(process_, scaled(60000), false) == "ready";
    }
    ~PagesProcess() {
        process_.write("quit\n");
        if (!process_.waitForFinished(10000)) process_.kill();
        process_.waitForFinished(5000);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return static_cast<pid_t>(process_.processId()); }
    bool show(const std::string& command) {
        process_.write((command + "\n").c_str());
        return readChildLine(process_, scaled(60000), false) == "shown " + command;
    }

  private:
    QProcess process_;
    bool ready_ = false;
};

std::string describe(const AccessibleNode& node) {
    std::ostringstream out;
    out << node.role << " \"" << node.name << "\" at " << node.extents.x << "," << node.extents.y
        << " " << node.extents.width << "x" << node.extents.height << " (" << node.path << ")";
    return out.str();
}

bool holdsName(const std::vector<AccessibleNode>& nodes, const std::string& name) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const AccessibleNode& node) {
        return node.control && node.name == name;
    });
}

bool holdsLabel(const std::vector<AccessibleNode>& nodes, const std::string& name) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const AccessibleNode& node) {
        return node.role == "label" && node.name == name;
    });
}

// The tree of a view the application has said it shows, once its bridge has put it on the bus:
// with a control, every control named in `expected` and every label in `labels`; the last one
// read after half a minute otherwise. A walk asks the application several things per element, so
// walks are a tenth of a second apart: back to back they would keep a loaded machine's
// application from answering.
std::vector<AccessibleNode> readView(pid_t pid, const std::vector<std::string>& expected,
                                     const std::vector<std::string>& labels = {}) {
    QElapsedTimer timer;
    timer.start();
    std::vector<AccessibleNode> nodes;
    for (;;) {
        nodes = showingElements(pid);
        const bool anyControl = std::any_of(
            nodes.begin(), nodes.end(), [](const AccessibleNode& node) { return node.control; });
        if (anyControl &&
            std::all_of(expected.begin(), expected.end(),
                        [&](const auto& name) { return holdsName(nodes, name); }) &&
            std::all_of(labels.begin(), labels.end(),
                        [&](const auto& name) { return holdsLabel(nodes, name); }))
            break;
        if (timer.elapsed() >= scaled(30000)) break;
        QTest::qWait(100);
    }
    return nodes;
}

// Controls side by side never share a pixel; one inside another (a combo box and its list) is no
// overlap.
void expectNoOverlaps(const std::vector<AccessibleNode>& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& a = nodes[i];
        if (!a.control || a.controlAbove >= 0 || a.visible.empty()) continue;
        for (std::size_t j = i + 1; j < nodes.size(); ++j) {
            const auto& b = nodes[j];
            if (!b.control || b.controlAbove >= 0 || b.visible.empty()) continue;
            EXPECT_TRUE(a.visible.intersected(b.visible).empty())
                << describe(a) << " overlaps " << describe(b);
        }
    }
}

// Controls, and progress bars, which show no words of their own either.
void expectEveryControlNamed(const std::vector<AccessibleNode>& nodes) {
    int controls = 0;
    for (const auto& node : nodes) {
        if (!node.control && node.role != "progress bar") continue;
        controls += node.control;
        EXPECT_FALSE(node.name.empty()) << "no name: " << describe(node);
    }
    EXPECT_GE(controls, 1);
}

const AccessibleNode* findNode(const std::vector<AccessibleNode>& nodes, const std::string& role,
                               const std::string& name) {
    for (const auto& node : nodes) {
        if (node.role == role && node.name == name) return &node;
    }
    return nullptr;
}

struct View {
    std::string command;
    // Names a screen reader must find there: icon-only buttons take their tooltip, fields
    // their label or placeholder.
    std::vector<std::string> names;
    // Texts drawn by hand that it must read as labels (the hotkey's key caps).
    std::vector<std::string> labels = {};
};

// Each page at the window's default size and at the smallest it lets itself be made, then
// each step of the onboarding flow.
TEST(AccessibleNames, EveryControlOfEveryViewIsNamedAndNoneCoversAnother) {
    PagesProcess app;
    ASSERT_TRUE(app.ready());
    const std::vector<View> pages = {
        {"page Transcribe", {"Start Recording", "Result", "Sidebar"}},
        {"page History", {"Copy to clipboard", "Delete", "Clear All", "Search transcriptions"}},
        {"search Anna", {"Clear"}},
        {"search ", {"Clear All"}},
        {"page Debug Log", {"Logging", "Search", "Clear", "Log entries"}},
        {"search Audio", {"Clear search"}},
        {"search ", {}},
        {"page Models", {"Refresh model list", "Delete model"}},
        {"page General",
         {"Set as active: Mail", "Active prompt: Default", "Name", "Prompt text", "Delete prompt",
          "Add Prompt"}},
    };
    std::vector<View> views;
    for (const char* size : {"size default", "size smallest"}) {
        views.push_back({size, {}});
        views.insert(views.end(), pages.begin(), pages.end());
    }
    for (int step = 0; step < 5; ++step) {
        views.push_back({"step " + std::to_string(step), {}});
        // The hotkey step's keys, which a screen reader reads by name.
        if (step == 2) views.back().labels = {"Super", "Alt"};
    }

    std::string size;
    for (const auto& view : views) {
        ASSERT_TRUE(app.show(view.command)) << view.command;
        if (view.command.rfind("size ", 0) == 0) {
            size = view.command;
            continue;
        }
        SCOPED_TRACE(view.command + ", " + size);
        const auto nodes = readView(app.pid(), view.names, view.labels);
        ASSERT_FALSE(nodes.empty()) << "the application is not on the accessibility bus";
        for (const auto& name : view.names) EXPECT_TRUE(holdsName(nodes, name)) << name;
        for (const auto& name : view.labels) EXPECT_TRUE(holdsLabel(nodes, name)) << name;
        expectEveryControlNamed(nodes);
        expectNoOverlaps(nodes);
        if (view.command.rfind("step ", 0) == 0) {
            // The flow's progress says which step this is.
            const auto* progress = findNode(nodes, "progress bar", "Onboarding progress");
            ASSERT_NE(progress, nullptr);
            EXPECT_EQ(progress->description,
                      "Step " + std::to_string(std::stoi(view.command.substr(5)) + 1) + " of 5");
        }
    }
}

// The prompt menu, drawn by hand, as a list of its prompts: each by name, the active one
// checked, the highlighted one selected and focused; a move of the highlight is announced.
TEST(AccessibleNames, PromptMenuNamesItsPromptsAndMarksTheChosenOne) {
    // Listening before the application starts: it learns of the listener as it joins the bus.
    FocusEvents focus;
    PagesProcess app;
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(app.show("menu"));
    const std::vector<std::string> prompts = {"Default", "Mail", "German"};
    struct Step {
        std::string command;
        std::string highlighted;
    };
    for (const Step& step : {Step{"menu", "Mail"}, Step{"menu down", "German"}}) {
        SCOPED_TRACE(step.command);
        if (step.command != "menu") {
            ASSERT_TRUE(app.show(step.command));
        }
        EXPECT_TRUE(focus.waitFor(step.highlighted, static_cast<int>(scaled(30000))))
            << "no focus event for " << step.highlighted;
        const auto nodes = readView(app.pid(), {"Prompts"});
        ASSERT_NE(findNode(nodes, "list", "Prompts"), nullptr) << "no list named Prompts";
        expectEveryControlNamed(nodes);
        for (const auto& name : prompts) {
            SCOPED_TRACE(name);
            const auto* item = findNode(nodes, "list item", name);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->checked, name == "Mail");
            EXPECT_EQ(item->selected, name == step.highlighted);
            EXPECT_EQ(item->focused, name == step.highlighted);
            EXPECT_FALSE(item->extents.empty());
        }
    }
}

}  // namespace
}  // namespace parlowen::testing
