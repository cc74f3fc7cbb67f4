#pragma once
// The desktop around the application: the clipboard and bringing a window to the front.
#include <QString>

class QWidget;

namespace platform::workspace {

// The general clipboard: cleared, then given one plain string.
void setClipboardString(const QString& text);
QString clipboardString();

// Shows, raises and activates a window (restoring it when minimised). Returns false when
// there is no window to bring forward.
bool activateWindow(QWidget* window);

}  // namespace platform::workspace
