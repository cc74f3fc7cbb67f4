#include "MainWindow.hpp"

#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

#include "settings/UserDefaults.hpp"
#include "ui/ContentView.hpp"
#include "ui/Icons.hpp"
#include "ui/NavigationItem.hpp"
#include "ui/onboarding/OnboardingView.hpp"
#include "ui/pages/ModelsViewModel.hpp"

namespace parlowen {

MainWindow::MainWindow(TranscriptionViewModel& viewModel, ActiveModelManager& activeModelManager,
                       std::shared_ptr<platform::settings::UserDefaults> defaults, QWidget* parent)
    : QWidget(parent),
      viewModel_(viewModel),
      activeModelManager_(activeModelManager),
      defaults_(std::move(defaults)) {
    setObjectName("main");
    setWindowTitle("Parlowen");
    setWindowIcon(platform::ui::applicationIcon());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (defaults_->boolForKey(hasCompletedOnboardingKey)) {
        showContent();
        return;
    }
    onboarding_ = new OnboardingView(
        viewModel_, [this] { completeOnboarding(); }, nullptr, this);
    layout->addWidget(onboarding_);
    resizeWithinScreen(
        {ContentView::minimumWidth,
         std::max(ContentView::minimumHeight, onboarding_->minimumSizeHint().height() + 40)});
}

void MainWindow::completeOnboarding() {
    defaults_->setBool(hasCompletedOnboardingKey, true);
    // Out of the layout before the navigation comes in: with both in it, the window's least
    // height is theirs together, and the window would grow past the bottom of the screen.
    if (onboarding_) layout()->removeWidget(onboarding_);
    if (!contentView_) showContent();
    if (onboarding_) {
        // The keyboard goes on in the sidebar, on the selected page's row, as the
        // accessibility bus announces it. The onboarding is hidden only after: hidden with the
        // focus and nothing else to take it, it would keep the focus on its hidden button and
        // the keys would reach nothing until a first Tab.
        if (onboarding_->isAncestorOf(focusWidget()) || !focusWidget())
            contentView_->sidebar()->setFocus(Qt::OtherFocusReason);
        onboarding_->deleteLater();
        onboarding_->hide();
        onboarding_ = nullptr;
    }
}

void MainWindow::showContent() {
    contentView_ =
        new ContentView(viewModel_, activeModelManager_, NavigationItem::transcribe, this);
    layout()->addWidget(contentView_);
    contentView_->show();
    // The window's least size follows the content's (ContentView::minimumSizeHint), which
    // grows while a page that needs more room is shown.
    resizeWithinScreen({800, 600});
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window manager places and frames the window only once it is mapped, after this, and
    // tells of the frame later still. Till then the place is the window manager's to choose, and
    // the window fits again when the frame is known.
    awaitingFrame_ = frameExtents().isNull();
    resizeWithinScreen(size(), !awaitingFrame_);
}

void MainWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    awaitingFrame_ = false;
}

// The window manager moves the window into its frame, and Qt learns the frame's extents with
// that move or with a resize.
void MainWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    fitOnceFramed();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitOnceFramed();
}

void MainWindow::fitOnceFramed() {
    if (!awaitingFrame_ || frameExtents().isNull()) return;
    awaitingFrame_ = false;
    resizeWithinScreen(size());
}

QMargins MainWindow::frameExtents() const {
    // Asked of the window each time: the widget's frameGeometry() keeps the frame it knew at
    // its last move or resize.
    const QWindow* window = windowHandle();
    return window ? window->frameMargins() : QMargins();
}

void MainWindow::resizeWithinScreen(QSize size, bool place) {
    const QScreen* screen = this->screen();
    if (!screen) {
        resize(size);
        return;
    }
    // The screen's free area less the window manager's frame (known once the window is shown
    // and framed).
    const QRect free = screen->availableGeometry();
    const QMargins frame = frameExtents();
    resize(size.boundedTo(free.size().shrunkBy(frame)));
    if (!place || !isVisible()) return;
    // A window shown already keeps its place unless its frame reaches past an edge of the free
    // area.
    const QRect outer = geometry().marginsAdded(frame);
    const QPoint at(
        std::clamp(outer.x(), free.left(), std::max(free.left(), free.right() + 1 - outer.width())),
        std::clamp(outer.y(), free.top(),
                   std::max(free.top(), free.bottom() + 1 - outer.height())));
    if (at != outer.topLeft()) move(at);
}

}  // namespace parlowen
