#pragma once
// Icons by the symbol names the views use ("waveform", "mic.fill", "gear", ...): the desktop
// theme's icon where the theme has one, else the copy bundled with the application.
#include <QIcon>
#include <QString>

namespace platform::ui {

QIcon symbolIcon(const QString& symbolName);
// The bundled fallback alone (for tests and for places that must look the same everywhere).
QIcon bundledSymbolIcon(const QString& symbolName);
// The freedesktop theme name used for a symbol; empty when none is mapped.
QString themeIconName(const QString& symbolName);
// The application's own icon ("parlowen" from the theme, else bundled).
QIcon applicationIcon();

}  // namespace platform::ui
