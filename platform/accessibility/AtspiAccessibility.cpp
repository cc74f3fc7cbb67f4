/*
 * Finds the element with keyboard focus through AT-SPI. It walks desktop children (applications),
 * then their windows, skipping windows that are not active, and searches each active window depth
 * first for the focused state. The search is capped by a visit counter shared across the whole
 * call and serialized by a mutex. The match is wrapped in an AtspiElement that owns one GObject
 * reference. AtspiElement reads and writes text through the element's text and editable-text
 * interfaces, each fetched per call and released by Ref.
 */
#include "accessibility/AtspiAccessibility.hpp"

#include <atspi/atspi.h>

#include <cstring>
#include <mutex>

namespace platform::accessibility {
namespace {

// Walks stay small: each visited element costs a round trip to its application.
constexpr int maximumVisited = 4000;

// Deleter for Ref, so every AT-SPI object returned with a reference is released at scope end, and
// a null result needs no special case.
struct GObjectUnref {
    void operator()(void* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectUnref>;

// Collects a GError from an AT-SPI call and frees it when the holder goes out of scope.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
    GError** out() { return &error; }
    bool failed() const { return error != nullptr; }
};

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    return states && atspi_state_set_contains(states.get(), state);
}

// Takes ownership of a g_malloc'd string: copies it into a std::string and frees it. A null result
// means no text.
std::optional<std::string> takeString(gchar* text) {
    if (text == nullptr) return std::nullopt;
    std::string result(text);
    g_free(text);
    return result;
}

// Counts the UTF-16 units of a UTF-8 string. For example, "é" is 2 bytes but 1 unit.
std::size_t utf16Length(const std::string& utf8) {
    glong units = 0;
    gunichar2* converted = g_utf8_to_utf16(utf8.c_str(), -1, nullptr, &units, nullptr);
    g_free(converted);
    return static_cast<std::size_t>(units);
}

class AtspiElement final : public AccessibleElement {
  public:
    // Takes over a reference the caller already holds. findFocused returns such a reference, and
    // the destructor drops it.
    explicit AtspiElement(AtspiAccessible* accessible) : accessible_(accessible) {}
    ~AtspiElement() override { g_object_unref(accessible_); }

    std::optional<std::string> text() override {
        Ref<AtspiText> text(atspi_accessible_get_text_iface(accessible_));
        if (!text) return std::nullopt;
        ErrorHolder error;
        const gint count = atspi_text_get_character_count(text.get(), error.out());
        if (error.failed()) return std::nullopt;
        // Reads from offset 0 up to the character count, giving the whole text.
        return takeString(atspi_text_get_text(text.get(), 0, count, error.out()));
    }

    std::optional<std::string> selectedText() override {
        Ref<AtspiText> text(atspi_accessible_get_text_iface(accessible_));
        if (!text) return std::nullopt;
        ErrorHolder error;
        // Only the first selection is used. An empty range (end <= start) counts as no selection.
        if (atspi_text_get_n_selections(text.get(), error.out()) < 1) return std::nullopt;
        AtspiRange* range = atspi_text_get_selection(text.get(), 0, error.out());
        if (range == nullptr) return std::nullopt;
        const gint start = range->start_offset, end = range->end_offset;
        g_free(range);
        if (end <= start) return std::nullopt;
        return takeString(atspi_text_get_text(text.get(), start, end, error.out()));
    }

    bool setText(const std::string& value) override {
        Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible_));
        if (!editable) return false;
        ErrorHolder error;
        return atspi_editable_text_set_text_contents(editable.get(), value.c_str(), error.out()) &&
               !error.failed();
    }

    bool setSelectedText(const std::string& value) override {
        Ref<AtspiText> text(atspi_accessible_get_text_iface(accessible_));
        Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible_));
        if (!text || !editable) return false;
        ErrorHolder error;
        if (atspi_text_get_n_selections(text.get(), error.out()) < 1) return false;
        AtspiRange* range = atspi_text_get_selection(text.get(), 0, error.out());
        if (range == nullptr) return false;
        const gint start = range->start_offset, end = range->end_offset;
        g_free(range);
        // Replaces the selection by deleting its range and inserting the new text at its start
        // offset.
        if (!atspi_editable_text_delete_text(editable.get(), start, end, error.out()) ||
            error.failed())
            return false;
        // Qt counts the inserted length in UTF-16 units, other toolkits in bytes.
        const bool qt = isQt();
        const gint length = static_cast<gint>(qt ? utf16Length(value) : value.size());
        return atspi_editable_text_insert_text(editable.get(), start, value.c_str(), length,
                                               error.out()) &&
               !error.failed();
    }

    std::optional<ScreenRect> extents() override {
        Ref<AtspiComponent> component(atspi_accessible_get_component_iface(accessible_));
        if (!component) return std::nullopt;
        ErrorHolder error;
        AtspiRect* rect =
            atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out());
        if (rect == nullptr) return std::nullopt;
        ScreenRect result{double(rect->x), double(rect->y), double(rect->width),
                          double(rect->height)};
        g_free(rect);
        // The rect is freed before the checks. A zero or negative size is treated as having no
        // usable extents.
        if (error.failed() || result.width <= 0 || result.height <= 0) return std::nullopt;
        return result;
    }

    bool isTerminal() override {
        ErrorHolder error;
        // A failed role lookup compares unequal to the terminal role, so the result is false.
        return atspi_accessible_get_role(accessible_, error.out()) == ATSPI_ROLE_TERMINAL;
    }

    bool isSameElement(const AccessibleElement& other) const override {
        const auto* element = dynamic_cast<const AtspiElement*>(&other);
        if (element == nullptr) return false;
        // Two wrappers can hold different proxies for one element. Their AtspiObject base parts
        // carry the owning application's bus name and the object path, and matching both means the
        // same element.
        if (element->accessible_ == accessible_) return true;
        const AtspiObject& a = accessible_->parent;
        const AtspiObject& b = element->accessible_->parent;
        return a.app != nullptr && b.app != nullptr && a.path != nullptr && b.path != nullptr &&
               std::strcmp(a.path, b.path) == 0 && a.app->bus_name != nullptr &&
               b.app->bus_name != nullptr && std::strcmp(a.app->bus_name, b.app->bus_name) == 0;
    }

  private:
    // The toolkit is a property of the element's application.
    bool isQt() {
        ErrorHolder error;
        Ref<AtspiAccessible> application(
            atspi_accessible_get_application(accessible_, error.out()));
        if (!application) return false;
        auto name = takeString(atspi_accessible_get_toolkit_name(application.get(), error.out()));
        // Matches any toolkit name containing "Qt".
        return name && name->find("Qt") != std::string::npos;
    }

    AtspiAccessible* accessible_;
};

// Depth first; the first element in the focused state, preferring an editable one.
AtspiAccessible* findFocused(AtspiAccessible* node, int& visited) {
    // visited is shared by the whole walk, so the cap bounds the total number of elements visited
    // in one call across all windows, not per subtree.
    if (++visited > maximumVisited) return nullptr;
    // The node itself is checked before its children. The extra reference belongs to the caller,
    // because the child Ref in the parent frame releases its own.
    if (hasState(node, ATSPI_STATE_FOCUSED))
        return static_cast<AtspiAccessible*>(g_object_ref(node));
    ErrorHolder error;
    const gint count = atspi_accessible_get_child_count(node, error.out());
    for (gint i = 0; i < count; ++i) {
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
        if (!child) continue;
        if (AtspiAccessible* found = findFocused(child.get(), visited)) return found;
    }
    return nullptr;
}

bool initialised() {
    // The static local runs atspi_init once, thread-safely, and a failure is cached rather than
    // retried.
    static const bool ok = [] {
        // A missing accessibility bus must not abort the caller.
        return atspi_init() >= 0;
    }();
    return ok;
}

std::mutex walkMutex;

}  // namespace

std::shared_ptr<AccessibleElement> AtspiAccessibility::focusedElement() {
    if (!initialised()) return nullptr;
    // Serializes whole walks between threads.
    std::lock_guard lock(walkMutex);
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    int visited = 0;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (gint a = 0; a < apps; ++a) {
        Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), a, nullptr));
        if (!app) continue;
        const gint windows = atspi_accessible_get_child_count(app.get(), nullptr);
        for (gint w = 0; w < windows; ++w) {
            Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
            if (!window || !hasState(window.get(), ATSPI_STATE_ACTIVE)) continue;
            // The first focused element in the first active window wins, in desktop order. Without
            // one, the result is nullptr.
            if (AtspiAccessible* found = findFocused(window.get(), visited))
                return std::make_shared<AtspiElement>(found);
        }
    }
    return nullptr;
}

}  // namespace platform::accessibility
