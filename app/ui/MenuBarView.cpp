/*
 * Builds the tray menu from actions that are made once, in the constructor, and owned by this
 * object. rebuild fills the menu again each time the view model's recording state changes, so the
 * "Recording..." row and its separator are there only while recording. Because QMenu::clear
 * deletes only actions the menu owns, the actions survive each rebuild and the accessors keep
 * returning the same objects. Each action's trigger calls the matching MenuBarActions callback and
 * does nothing when that callback is empty.
 */
#include "MenuBarView.hpp"

#include <QAction>
#include <QMenu>
#include <QPainter>

#include "ui/Icons.hpp"
#include "ui/TranscriptionViewModel.hpp"
#include "ui/ViewStyle.hpp"

namespace parlowen {

namespace {

// SourceIn keeps each pixel's alpha and replaces its colour, so the symbol's shape comes out in
// one flat colour. Sizes the icon cannot render are skipped. The same pixmap is also given for
// Disabled, so a disabled row stays in that colour.
QIcon tinted(const QIcon& icon, const QColor& color) {
    QIcon result;
    for (int size : {16, 24, 32}) {
        QPixmap pixmap = icon.pixmap(size, size);
        if (pixmap.isNull()) continue;
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
        painter.end();
        result.addPixmap(pixmap, QIcon::Normal);
        result.addPixmap(pixmap, QIcon::Disabled);
    }
    return result;
}

}  // namespace

MenuBarView::MenuBarView(TranscriptionViewModel& viewModel, MenuBarActions actions, QObject* parent)
    : QObject(parent),
      viewModel_(viewModel),
      actions_(std::move(actions)),
      menu_(std::make_unique<QMenu>()) {
    menu_->setObjectName("menuBarView");
    recording_ = new QAction(tinted(platform::ui::symbolIcon("mic.fill"), ui::kRed),
                             tr("Recording..."), this);
    show_ = new QAction(tr("Show Parlowen"), this);
    show_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    updates_ = new QAction(tr("Check for Updates..."), this);
    quit_ = new QAction(tr("Quit Parlowen"), this);
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // ApplicationShortcut makes Ctrl+O and Ctrl+Q work from any window of the application, not
    // only while the menu has focus.
    for (auto* action : {show_, quit_}) action->setShortcutContext(Qt::ApplicationShortcut);
    connect(show_, &QAction::triggered, this, [this] {
        if (actions_.showWindow) actions_.showWindow();
    });
    connect(updates_, &QAction::triggered, this, [this] {
        if (actions_.checkForUpdates) actions_.checkForUpdates();
    });
    connect(quit_, &QAction::triggered, this, [this] {
        if (actions_.quit) actions_.quit();
    });
    connect(&viewModel_, &TranscriptionViewModel::isRecordingChanged, this, &MenuBarView::rebuild);
    rebuild();
}

MenuBarView::~MenuBarView() = default;

void MenuBarView::rebuild() {
    menu_->clear();
    if (viewModel_.isRecording()) {
        menu_->addAction(recording_);
        menu_->addSeparator();
    }
    menu_->addAction(show_);
    menu_->addSeparator();
    menu_->addAction(updates_);
    menu_->addSeparator();
    menu_->addAction(quit_);
}

}  // namespace parlowen
