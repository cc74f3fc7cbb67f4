/*
 * Reads the accessibility tree of one process over AT-SPI into AccessibleNode values, and collects
 * focus events for FocusEvents. showingElements finds the application among the desktop's children
 * by its process id, switches its client cache off, then hands each window to walk, which descends
 * depth-first. Each node's visible box is clipped by its parent's, and each node records the index
 * of the nearest enclosing control. FocusEvents registers a listener whose callback keeps a
 * reference to every element that gains the focus; waitFor runs the default GLib main context
 * until one of those elements reads as the wanted name or a timer fires.
 */
#include "AccessibleTree.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <memory>

namespace parlowen::testing {
namespace {

// Deleter for AT-SPI's GObject handles; a null handle is skipped, since many of the calls below
// return none for an element that has gone.
struct Unref {
    void operator()(void* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

// Copies a GLib-allocated string and frees it; a null answer gives an empty string, so a missing
// name reads as "".
std::string take(gchar* text) {
    if (text == nullptr) return {};
    std::string result(text);
    g_free(text);
    return result;
}

// Only these roles count as controls, the ones that must carry a name and must not overlap;
// labels, progress bars, panels and every other role do not.
bool isControl(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
        case ATSPI_ROLE_RADIO_BUTTON:
        case ATSPI_ROLE_CHECK_BOX:
        case ATSPI_ROLE_COMBO_BOX:
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PASSWORD_TEXT:
        case ATSPI_ROLE_SPIN_BUTTON:
        case ATSPI_ROLE_SLIDER:
        case ATSPI_ROLE_LIST:
        case ATSPI_ROLE_LIST_BOX:
        case ATSPI_ROLE_TREE:
        case ATSPI_ROLE_TREE_TABLE:
        case ATSPI_ROLE_TABLE:
        case ATSPI_ROLE_PAGE_TAB:
        case ATSPI_ROLE_LINK:
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_CHECK_MENU_ITEM:
        case ATSPI_ROLE_RADIO_MENU_ITEM:
            return true;
        default:
            return false;
    }
}

// Screen coordinates of an element; an element without a component interface, or a failed query,
// gives an empty box, which later drops out of overlap checks.
ScreenBox extentsOf(AtspiAccessible* accessible) {
    Ref<AtspiComponent> component(atspi_accessible_get_component_iface(accessible));
    if (!component) return {};
    AtspiRect* rect =
        atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, nullptr);
    if (rect == nullptr) return {};
    const ScreenBox box{rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
    return box;
}

// Each visited element costs several round trips to the application: a bound keeps a broken
// tree from holding the test.
constexpr std::size_t kMostElements = 3000;

// `clip` is the parent's visible part, so an element's visible box is what all of its ancestors
// leave; `controlAbove` is the index in `out` of the nearest ancestor that is a control.
void walk(AtspiAccessible* accessible, const ScreenBox& clip, int controlAbove,
          const std::string& path, std::vector<AccessibleNode>& out) {
    if (out.size() >= kMostElements) return;
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    // An element that is not showing is skipped together with its whole subtree.
    if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) return;
    AccessibleNode node;
    const AtspiRole role = atspi_accessible_get_role(accessible, nullptr);
    node.role = take(atspi_accessible_get_role_name(accessible, nullptr));
    node.name = take(atspi_accessible_get_name(accessible, nullptr));
    node.description = take(atspi_accessible_get_description(accessible, nullptr));
    node.control = isControl(role);
    node.focusable = atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSABLE);
    node.enabled = atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED);
    node.focused = atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED);
    node.selected = atspi_state_set_contains(states.get(), ATSPI_STATE_SELECTED);
    node.checked = atspi_state_set_contains(states.get(), ATSPI_STATE_CHECKED);
    node.extents = extentsOf(accessible);
    node.visible = clip.intersected(node.extents);
    node.controlAbove = controlAbove;
    node.path = path.empty() ? node.role : path + " > " + node.role;
    // The index is taken before the push so that the children can point back at this node as their
    // controlAbove.
    const int index = static_cast<int>(out.size());
    out.push_back(node);
    const gint count = atspi_accessible_get_child_count(accessible, nullptr);
    for (gint i = 0; i < count; ++i) {
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(accessible, i, nullptr));
        if (!child) continue;
        // Fetched again for every child because the recursive calls push into `out`, and a
        // reallocation would leave a reference taken before the loop dangling.
        const AccessibleNode& self = out[static_cast<std::size_t>(index)];
        // For example, a combo box at index 4 gives its list controlAbove 4; since a list is
        // itself a control, the list's items point at the list's index instead.
        walk(child.get(), self.visible, self.control ? index : self.controlAbove, self.path, out);
    }
}

}  // namespace

// For disjoint boxes one side goes negative and is clamped to zero: {0,0,10,10} with {20,0,5,5}
// gives left 20 and right 10, so a width of 0, which empty() reports.
ScreenBox ScreenBox::intersected(const ScreenBox& other) const {
    const int left = std::max(x, other.x);
    const int top = std::max(y, other.y);
    const int right = std::min(x + width, other.x + other.width);
    const int bottom = std::min(y + height, other.y + other.height);
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

std::vector<AccessibleNode> showingElements(pid_t pid) {
    std::vector<AccessibleNode> out;
    // Initialised once per process; if that fails, every later call returns no elements.
    static const bool ready = atspi_init() >= 0;
    if (!ready) return out;
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return out;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (gint a = 0; a < apps; ++a) {
        Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), a, nullptr));
        // Applications of other processes on the bus are skipped.
        if (!app || static_cast<pid_t>(atspi_accessible_get_process_id(app.get(), nullptr)) != pid)
            continue;
        // With the cache off and cleared, every role, name and state is asked of the application
        // afresh, since a view changes between one walk and the next.
        atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
        atspi_accessible_clear_cache(app.get());
        const gint windows = atspi_accessible_get_child_count(app.get(), nullptr);
        for (gint w = 0; w < windows; ++w) {
            Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
            // A window's own extents are the first clip for everything inside it.
            if (window) walk(window.get(), extentsOf(window.get()), -1, {}, out);
        }
    }
    return out;
}

struct FocusEvents::State {
    AtspiEventListener* listener = nullptr;
    // The elements that took the focus, in order; their names are asked for when looked at, as
    // a busy application may answer late.
    std::vector<Ref<AtspiAccessible>> focused;
};

namespace {

// detail1 is 1 when the focused state is set and 0 when it is cleared, so only elements gaining
// the focus are kept; the handler frees the event itself.
void onFocus(AtspiEvent* event, void* data) {
    auto* state = static_cast<FocusEvents::State*>(data);
    if (event->detail1 == 1 && event->source != nullptr)
        state->focused.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

}  // namespace

FocusEvents::FocusEvents() : state_(std::make_unique<State>()) {
    atspi_init();  // a second call does nothing
    // A busy application answers late: wait for its names rather than take none.
    atspi_set_timeout(20000, 60000);
    state_->listener = atspi_event_listener_new(onFocus, state_.get(), nullptr);
    atspi_event_listener_register(state_->listener, "object:state-changed:focused", nullptr);
}

FocusEvents::~FocusEvents() {
    if (state_->listener != nullptr) {
        atspi_event_listener_deregister(state_->listener, "object:state-changed:focused", nullptr);
        g_object_unref(state_->listener);
    }
}

bool FocusEvents::waitFor(const std::string& name, int timeoutMs) {
    bool expired = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(timeoutMs),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    // The search runs before the expiry check, so a match that has already arrived still counts
    // when the timer has fired.
    for (;;) {
        auto found = std::find_if(state_->focused.begin(), state_->focused.end(), [&](auto& a) {
            return take(atspi_accessible_get_name(a.get(), nullptr)) == name;
        });
        if (found != state_->focused.end()) {
            // Everything up to and including the match is dropped: with Default, Mail, German
            // kept, waiting for Mail leaves only German for the next wait.
            state_->focused.erase(state_->focused.begin(), found + 1);
            // A timer that has fired removed itself by returning G_SOURCE_REMOVE, so only a
            // pending one is removed here.
            if (!expired) g_source_remove(timer);
            return true;
        }
        if (expired) return false;
        // Blocks until the bus (or the timer) has something.
        g_main_context_iteration(nullptr, TRUE);
    }
}

}  // namespace parlowen::testing
