/*
 * Copies every MIME format of the general clipboard into a list of format and bytes pairs, and
 * rebuilds a QMimeData from that list to put it back. A process-wide counter, hooked to the
 * clipboard's changed signal on first use, counts changes.
 */
#include "workspace/ClipboardSnapshot.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <memory>

namespace platform::workspace {
namespace {

struct ChangeCounter {
    std::uint64_t count = 0;
    QPointer<QClipboard> watched;
};

ChangeCounter& changeCounter() {
    static ChangeCounter counter;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Connects once per clipboard object; the QPointer turns null if that object is destroyed, so
    // a later one gets its own connection.
    if (clipboard != nullptr && counter.watched != clipboard) {
        counter.watched = clipboard;
        QObject::connect(clipboard, &QClipboard::changed, clipboard, [](QClipboard::Mode mode) {
            // Selection and find-buffer changes are not counted.
            if (mode == QClipboard::Clipboard) ++changeCounter().count;
        });
    }
    return counter;
}

}  // namespace

ClipboardSnapshot ClipboardSnapshot::take() {
    ClipboardSnapshot snapshot;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return snapshot;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (data == nullptr) return snapshot;
    for (const QString& format : data->formats()) {
        snapshot.formats_.emplace_back(format, data->data(format));
    }
    return snapshot;
}

void ClipboardSnapshot::restore() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return;
    // An empty list means the clipboard held nothing when taken.
    if (formats_.empty()) {
        clipboard->clear(QClipboard::Clipboard);
        return;
    }
    auto data = std::make_unique<QMimeData>();
    for (const auto& [format, bytes] : formats_) data->setData(format, bytes);
    // setMimeData takes ownership of the data, hence release.
    clipboard->setMimeData(data.release(), QClipboard::Clipboard);
}

std::uint64_t clipboardChangeCount() { return changeCounter().count; }

}  // namespace platform::workspace
