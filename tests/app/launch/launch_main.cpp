// The launch tests run themselves again as the launching application: started with "--launch",
// this executable is a launch's model step over the user's folders (XDG_CONFIG_HOME,
// XDG_DATA_HOME), printing each log line as "Category: message" and, at the end, what it
// loaded. With "--end-while-loading" as well, the process ends (SIGKILL) inside the model load,
// as a whisper.cpp abort would end it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <signal.h>

#include <cstdio>
#include <string_view>

#include "ModelLaunch.hpp"
#include "common/SupportPaths.hpp"

namespace {

int runLaunch(int argc, char** argv) {
    using namespace parlowen;
    QCoreApplication app(argc, argv);
    const bool endWhileLoading = argc > 2 && std::string_view(argv[2]) == "--end-while-loading";
    LogSink print = [](LogSinkLevel, const std::string& category, const std::string& message) {
        std::printf("%s: %s\n", category.c_str(), message.c_str());
        std::fflush(stdout);
    };
    decltype(ModelServiceOptions::loadWhisperModel) load;
    if (endWhileLoading)
        load = [](quorvale::core::AudioProcessor&, const std::string&) { ::raise(SIGKILL); };
    parlowen::testing::ModelLaunch launch(std::make_shared<platform::settings::QSettingsDefaults>(),
                                          applicationSupportDirectory() / "models", print, load);
    // On the event loop, as the application loads its models.
    QTimer::singleShot(0, &app, [&] {
        launch.restore([&] {
            const auto name = launch.service->loadedModelName();
            std::printf("launch ended: %s\n", launch.service->isModelLoaded()
                                                  ? ("loaded " + name.value_or("")).c_str()
                                                  : "nothing loaded");
            std::fflush(stdout);
            QCoreApplication::quit();
        });
    });
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--launch") return runLaunch(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
