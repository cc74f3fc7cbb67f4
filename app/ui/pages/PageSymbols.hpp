#pragma once
// Small symbols of the History and Debug Log pages that neither the desktop theme nor the
// bundled set reliably has (magnifying glass, calendar, level marks, ...), drawn in a given
// colour so they follow the palette. Symbols the icon layer knows come from there.
#include <QColor>
#include <QIcon>
#include <QString>

namespace parlowen::ui {

// The symbol in `colour`; names as the views use them ("magnifyingglass", "calendar",
// "text.word.spacing", "cpu", "folder", "circle.fill", "info.circle", "info.circle.fill",
// "exclamationmark.triangle.fill", "xmark.circle.fill", "doc.on.doc", "trash",
// "clock.arrow.circlepath").
QIcon pageSymbol(const QString& name, const QColor& colour);

}  // namespace parlowen::ui
