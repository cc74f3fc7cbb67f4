#pragma once
// The desktop around the application: the clipboard, bringing a window to the front and
// showing a file in the file manager.
#include <QString>

#include <functional>

class QWidget;

namespace platform::workspace {

// The general clipboard: cleared, then given one plain string.
void setClipboardString(const QString& text);
QString clipboardString();

// Shows, raises and activates a window (restoring it when minimised). Returns false when
// there is no window to bring forward.
bool activateWindow(QWidget* window);

// How a file was shown: selected by the file manager, or its folder opened.
enum class RevealOutcome { selectedInFileManager, folderOpened, failed };

// Asks the desktop's file manager (org.freedesktop.FileManager1 on the session bus) to show
// the file selected in its folder; when no file manager answers, opens the folder with the
// desktop's default handler. Returns at once; `done`, when given, runs later on the GUI
// thread with what happened.
void revealInFileManager(const QString& filePath, std::function<void(RevealOutcome)> done = {});
// Replaces the way a folder is opened (tests); an empty function restores the desktop's.
void setFolderOpener(std::function<bool(const QString& folderPath)> opener);

}  // namespace platform::workspace
