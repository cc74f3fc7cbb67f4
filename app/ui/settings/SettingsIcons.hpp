#pragma once
// Icons of the General page that neither every theme nor the bundled set has, drawn here so
// they look the same everywhere.
#include <QColor>
#include <QIcon>

namespace parlowen::settings_icons {

// A filled disc with a white check, or a plain ring when `filled` is false.
QIcon checkDisc(bool filled, const QColor& colour, int size, qreal ratio);
// A small keyboard: the theme's "input-keyboard" when there is one, else a drawn outline.
QIcon keyboard(const QColor& colour, int size, qreal ratio);

}  // namespace parlowen::settings_icons
