#pragma once
// Software updates. Parlowen is installed and updated through the system's package manager,
// so a check never downloads or runs anything: it tells the user where updates come from.
// The automatic-check setting is kept so the settings page can show and change it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "settings/UserDefaults.hpp"

namespace platform::update {

class Updater {
  public:
    static constexpr std::string_view kAutomaticChecksKey = "automaticallyChecksForUpdates";
    static constexpr std::string_view kPackageManagerMessage =
        "Parlowen is updated through your system's package manager.";

    // Shows the result of a check to the user (title, text).
    using Presenter = std::function<void(const std::string& title, const std::string& text)>;

    // defaults: where the setting is kept (the standard defaults when none); presenter: a
    // message box when none.
    explicit Updater(std::shared_ptr<settings::UserDefaults> defaults = {},
                     Presenter presenter = {});

    // On unless the user switched it off.
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool enabled);

    // Says that updates come from the package manager.
    void checkForUpdates();
    bool canCheckForUpdates() const { return true; }

  private:
    std::shared_ptr<settings::UserDefaults> defaults_;
    Presenter presenter_;
};

// Started by the application at launch; owns the updater.
class UpdaterController {
  public:
    explicit UpdaterController(bool startingUpdater = true,
                               std::shared_ptr<settings::UserDefaults> defaults = {},
                               Updater::Presenter presenter = {});
    Updater& updater() { return *updater_; }
    bool isStarted() const { return started_; }
    void startUpdater() { started_ = true; }

  private:
    std::unique_ptr<Updater> updater_;
    bool started_ = false;
};

}  // namespace platform::update
