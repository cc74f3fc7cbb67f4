/*
 * Maps the views' symbol names to a freedesktop theme icon and to a bundled PNG resource, and
 * prefers the theme's icon when the running theme has it. The bundled resource is registered once,
 * on the first bundled lookup, before any path in it is checked.
 */
#include "ui/Icons.hpp"

#include <QFile>
#include <QHash>

// The bundled icons live in a resource of this static library; it must be registered by hand.
static void initBundledIcons() { Q_INIT_RESOURCE(icons); }

namespace platform::ui {

namespace {

struct Symbol {
    const char* theme;
    const char* bundled;
};

// View symbol names, the freedesktop icon that means the same, and our bundled copy.
const QHash<QString, Symbol>& symbols() {
    // Built once on the first call and shared by all lookups; a symbol not listed here has no
    // theme name.
    static const QHash<QString, Symbol> table{
        {"waveform", {"audio-x-generic", "waveform"}},
        {"waveform.circle.fill", {"parlowen", "parlowen"}},
        {"clock.arrow.circlepath", {"document-open-recent", "history"}},
        {"ladybug", {"tools-report-bug", "bug"}},
        {"square.stack.3d.up.fill", {"drive-multidisk", "models"}},
        {"gear", {"preferences-system", "gear"}},
        {"mic.fill", {"audio-input-microphone", "mic"}},
        {"checkmark", {"object-select", "checkmark"}},
        {"doc.on.doc", {"edit-copy", "copy"}},
        {"trash", {"edit-delete", "trash"}},
        {"exclamationmark.triangle.fill", {"dialog-warning", "warning"}},
    };
    return table;
}

}  // namespace

QString themeIconName(const QString& symbolName) {
    const auto found = symbols().constFind(symbolName);
    return found == symbols().constEnd() ? QString() : QString::fromLatin1(found->theme);
}

QIcon bundledSymbolIcon(const QString& symbolName) {
    // The function-local static runs the registration once, even when several threads reach it at
    // the same time.
    static const bool registered = (initBundledIcons(), true);
    (void)registered;
    const auto found = symbols().constFind(symbolName);
    // An unlisted symbol is looked up as a bundled file of its own name, so "foo" tries
    // ":/parlowen/icons/foo.png".
    const QString name = found == symbols().constEnd() ? symbolName : found->bundled;
    const QString path = QStringLiteral(":/parlowen/icons/%1.png").arg(name);
    // A missing file gives a null QIcon rather than an icon with a path that cannot load.
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

QIcon symbolIcon(const QString& symbolName) {
    const QString theme = themeIconName(symbolName);
    if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
    return bundledSymbolIcon(symbolName);
}

QIcon applicationIcon() { return symbolIcon(QStringLiteral("waveform.circle.fill")); }

}  // namespace platform::ui
