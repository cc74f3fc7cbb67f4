#include "MainWindow.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "settings/UserDefaults.hpp"
#include "ui/ContentView.hpp"
#include "ui/Icons.hpp"
#include "ui/NavigationItem.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/pages/PlaceholderPage.hpp"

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
    auto* welcome = new PlaceholderPage(
        tr("Welcome to Parlowen"),
        tr("Hold a key combination, speak, and let go: Parlowen types what you said into the "
           "focused field. The guided set-up (microphone and keyboard access, your hotkey and a "
           "first model) comes with a later version."),
        this);
    welcome->setObjectName("onboarding");
    auto* next = new QPushButton(tr("Continue"), welcome);
    next->setObjectName("completeOnboarding");
    ui::makeProminent(next);
    static_cast<QVBoxLayout*>(welcome->layout())->insertWidget(2, next, 0, Qt::AlignLeft);
    connect(next, &QPushButton::clicked, this, &MainWindow::completeOnboarding);
    onboarding_ = welcome;
    layout->addWidget(onboarding_);
    resize(minimumWidth, minimumHeight);
}

void MainWindow::completeOnboarding() {
    defaults_->setBool(hasCompletedOnboardingKey, true);
    if (onboarding_) {
        onboarding_->deleteLater();
        onboarding_->hide();
        onboarding_ = nullptr;
    }
    if (!contentView_) showContent();
}

void MainWindow::showContent() {
    contentView_ =
        new ContentView(viewModel_, activeModelManager_, NavigationItem::transcribe, this);
    layout()->addWidget(contentView_);
    setMinimumSize(minimumWidth, minimumHeight);
    resize(800, 600);
}

}  // namespace parlowen
