#include "MainWindow.hpp"

#include <QVBoxLayout>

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
    resize(ContentView::minimumWidth,
           std::max(ContentView::minimumHeight, onboarding_->minimumSizeHint().height() + 40));
}

void MainWindow::completeOnboarding() {
    defaults_->setBool(hasCompletedOnboardingKey, true);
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
    // grows when a page that needs more room is opened.
    resize(800, 600);
}

}  // namespace parlowen
