/*
 * Keeps the automatic-check setting in user defaults and answers an update check with a fixed
 * message through a presenter. When none is given, the presenter is an information message box.
 * The controller owns one such updater and a started flag that it only ever sets.
 */
#include "update/Updater.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace platform::update {

namespace {

void showMessageBox(const std::string& title, const std::string& text) {
    // Without a QApplication (a core-only application, or none at all) no widget can be shown, so
    // the message is dropped.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    QMessageBox::information(nullptr, QString::fromStdString(title), QString::fromStdString(text));
}

}  // namespace

Updater::Updater(std::shared_ptr<settings::UserDefaults> defaults, Presenter presenter)
    : defaults_(defaults ? std::move(defaults) : settings::UserDefaults::standard()),
      presenter_(presenter ? std::move(presenter) : Presenter(showMessageBox)) {}

bool Updater::automaticallyChecksForUpdates() const {
    // A missing key reads as on, so a fresh profile has checks enabled; only a stored false turns
    // them off.
    return !defaults_->exists(kAutomaticChecksKey) || defaults_->boolForKey(kAutomaticChecksKey);
}

void Updater::setAutomaticallyChecksForUpdates(bool enabled) {
    defaults_->setBool(kAutomaticChecksKey, enabled);
}

void Updater::checkForUpdates() {
    // Nothing is fetched: the package manager that installed Parlowen also updates it.
    presenter_("Check for Updates", std::string(kPackageManagerMessage));
}

UpdaterController::UpdaterController(bool startingUpdater,
                                     std::shared_ptr<settings::UserDefaults> defaults,
                                     Updater::Presenter presenter)
    : updater_(std::make_unique<Updater>(std::move(defaults), std::move(presenter))),
      started_(startingUpdater) {}

}  // namespace platform::update
