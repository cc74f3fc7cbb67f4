#pragma once
// A small always-on-top panel at the top centre of a screen (the "notch area"): frameless,
// never focused and transparent to the mouse, so it shows status without getting in the way.
// The owner supplies the expanded content and two compact contents; the panel shows the
// expanded one when asked to expand, and the two compact ones at its left and right ends
// (the panel keeps its width) when asked to compact.
//
// Requests complete in the order they were made: each expand or hide waits for the requests
// before it, so when an expansion races a hide the panel ends in the state of the last request,
// and the completions, run in that same order, leave the owner's bookkeeping agreeing with it.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <deque>
#include <functional>
#include <memory>

class QScreen;
class QWidget;

namespace platform::notch {

// A status window that floats above the others, never takes the focus and lets the mouse
// through: the flags to create it with, and the attributes to give it afterwards.
Qt::WindowFlags overlayWindowFlags();
void makeOverlayWindow(QWidget& window);

// Hover behaviours a panel may react to. The panel is click-through, so they only describe
// what the owner asked for.
enum class HoverBehavior : unsigned {
    none = 0,
    keepVisible = 1u << 0,
    hapticFeedback = 1u << 1,
    expandOnHover = 1u << 2,
    all = keepVisible | hapticFeedback | expandOnHover,
};

enum class NotchStyle { automatic };

// Builds one content widget; called once, when the controller is created.
using ContentBuilder = std::function<std::unique_ptr<QWidget>()>;

struct NotchContents {
    ContentBuilder expanded;
    ContentBuilder compactLeading;
    ContentBuilder compactTrailing;
};

class NotchController : public QObject {
    Q_OBJECT

  public:
    enum class State { hidden, expanded, compact };

    NotchController(HoverBehavior hover, NotchStyle style, NotchContents contents,
                    QObject* parent = nullptr);
    ~NotchController() override;

    // Shows the expanded content at the top centre of the screen; completion runs on the GUI
    // thread once the panel is on screen (after every earlier request has completed).
    // A null screen fails the request: the panel stays as it is and completion gets false.
    void expand(QScreen* screen, std::function<void(bool shown)> completion = {});
    // Shows the compact contents instead, in a panel of the same width; as expand() otherwise.
    void compact(QScreen* screen, std::function<void(bool shown)> completion = {});
    // Takes the panel off screen; completion runs once it has gone.
    void hide(std::function<void()> completion = {});

    // The state the panel is in now (requests still queued are not counted).
    State state() const { return state_; }
    // Requests made and not yet completed.
    std::size_t pendingRequests() const { return queue_.size(); }

    // The panel window, for screenshots and tests; never null.
    QWidget* window() const;
    // The expanded content inside the panel, and the row of the compact contents.
    QWidget* expandedContent() const;
    QWidget* compactContent() const { return compactRow_; }

    HoverBehavior hoverBehavior() const { return hover_; }
    NotchStyle style() const { return style_; }

    // Top-centre placement of a panel of the given size on a screen's geometry.
    static QRect placement(const QRect& screenGeometry, const QSize& panelSize);

  private:
    struct Request {
        State target = State::hidden;
        QPointer<QScreen> screen;
        std::function<void(bool)> completion;
    };
    void enqueue(Request request);
    void runNext();

    HoverBehavior hover_;
    NotchStyle style_;
    State state_ = State::hidden;
    std::unique_ptr<QWidget> window_;
    QWidget* expanded_ = nullptr;
    QWidget* compactRow_ = nullptr;
    std::deque<Request> queue_;
    bool running_ = false;
};

}  // namespace platform::notch
