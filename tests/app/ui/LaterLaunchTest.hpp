#pragma once
// The application in this process as at a launch after onboarding: real services over a
// private support folder and settings, with a recorder, a text inserter and a key tap that
// touch nothing of the machine.
#include <gtest/gtest.h>

#include <memory>

#include "LogRecorder.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "input/FakeKeyEventTap.hpp"
#include "settings/UserDefaults.hpp"
#include "shell/AppDelegate.hpp"
#include "shell/QuorvaleApp.hpp"
#include "shell/ServiceContainer.hpp"
#include "ui/MainWindow.hpp"
#include "update/Updater.hpp"

namespace parlowen::testing {

class LaterLaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::settings::UserDefaults::setStandard(defaults);
        defaults->setBool(MainWindow::hasCompletedOnboardingKey, true);
        ServiceContainer::Options options;
        options.dictation.supportDirectory = support.path();
        options.dictation.defaults = defaults;
        options.dictation.log = log.sink();
        options.dictation.makeAudioRecorder = [] { return std::make_shared<FakeRecorder>(); };
        options.dictation.makeTextInserter = [] { return std::make_shared<FakeInserter>(); };
        options.keyEventTap = std::make_shared<platform::input::FakeKeyEventTap>();
        container = std::make_unique<ServiceContainer>(std::move(options));
    }

    std::unique_ptr<QuorvaleApp> makeApp() {
        AppDelegateOptions delegate;
        delegate.container = container.get();
        delegate.updaterController = std::make_shared<platform::update::UpdaterController>(
            true, defaults, [](const std::string&, const std::string&) {});
        delegate.log = log.sink();
        delegate.initCoreLogging = [] {};
        return std::make_unique<QuorvaleApp>(std::move(delegate), defaults);
    }

    ::testsupport::TempDir support;
    std::shared_ptr<platform::settings::InMemoryDefaults> defaults =
        std::make_shared<platform::settings::InMemoryDefaults>();
    LogRecorder log;
    std::unique_ptr<ServiceContainer> container;
};

}  // namespace parlowen::testing
