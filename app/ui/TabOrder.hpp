#pragma once
// Tab in reading order. Widgets join the focus chain in the order they are made, and pages
// make theirs at any time (cards as they scroll in, prompt cards when added, a model card's
// buttons when its state changes), so the chain soon jumps about the page. The stops are
// taken from what the page shows instead.
#include <QRect>

#include <vector>

class QWidget;

namespace parlowen::ui {

// The widgets under `root` that Tab stops at (shown, enabled, taking focus by Tab), in
// reading order: rows top to bottom, each row left to right. Positions are taken with every
// scroll area at its start, so content scrolled up still reads after what is above the area.
std::vector<QWidget*> tabStopsInReadingOrder(QWidget* root);
// Where `widget` lies in `root` with every scroll area between them at its start.
QRect readingRect(QWidget* widget, const QWidget* root);
// Whether `widget` (none: false) is enabled, takes focus by Tab and shows once `shownWithin`
// shows (none: shows now).
bool takesTabFocus(const QWidget* widget, const QWidget* shownWithin);

}  // namespace parlowen::ui
