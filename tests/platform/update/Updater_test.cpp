/*
 * Tests that the updater stores its automatic-check switch in shared defaults, so a fresh Updater
 * over the same InMemoryDefaults reads back each value. checkForUpdates is expected to show
 * exactly one message, Updater::kPackageManagerMessage, through the controller's display callback.
 */
#include "update/Updater.hpp"

#include <gtest/gtest.h>

namespace platform::update {
namespace {

TEST(UpdaterTest, KeepsTheAutomaticCheckSettingAndPointsAtThePackageManager) {
    auto defaults = std::make_shared<settings::InMemoryDefaults>();
    std::vector<std::string> shown;
    UpdaterController controller(true, defaults, [&](const std::string&, const std::string& text) {
        shown.push_back(text);
    });
    Updater& updater = controller.updater();
    EXPECT_TRUE(controller.isStarted());
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());  // on until switched off
    updater.setAutomaticallyChecksForUpdates(false);
    // A new Updater over the same defaults proves the value was stored in the defaults, not only
    // held in the first object.
    EXPECT_FALSE(Updater(defaults).automaticallyChecksForUpdates());
    updater.setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(Updater(defaults).automaticallyChecksForUpdates());

    updater.checkForUpdates();
    EXPECT_EQ(shown, std::vector<std::string>{std::string(Updater::kPackageManagerMessage)});
}

}  // namespace
}  // namespace platform::update
