// Parlowen: push-to-talk dictation for the Linux desktop.
#include <QApplication>

#include <chrono>
#include <clocale>
#include <iostream>

#include "accel/BlasThreads.hpp"
#include "instance/SingleInstance.hpp"
#include "shell/BackgroundWorkEnd.hpp"
#include "shell/QuorvaleApp.hpp"
#include "system/System.hpp"

namespace {
// A copy that is quitting waits up to a minute for its transcription, then up to 10 s for other
// work: a launch meanwhile waits for it a little longer than that.
constexpr std::chrono::milliseconds kEndingWait{90'000};
constexpr std::chrono::milliseconds kBackgroundWorkWait{10'000};
}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // QApplication has set the whole process to the user's locale. Numbers go back to the C form
    // for the C libraries under us (whisper.cpp's log lines, their number parsing), so that every
    // text of ours and theirs reads alike; the interface and dates keep the user's locale
    // through QLocale.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName("Parlowen");
    QApplication::setOrganizationName("quorvale");
    QApplication::setDesktopFileName("parlowen");

    // One Parlowen per user session: a second copy would listen to the same keys and type and
    // save every dictation twice. A later launch brings the running one's window forward.
    using platform::instance::SingleInstance;
    SingleInstance instance("parlowen");
    auto role = instance.claim();
    if (role == SingleInstance::Role::secondary) {
        const auto answer = instance.askPrimaryToShow();
        if (answer == SingleInstance::Answer::shown) return 0;
        if (answer == SingleInstance::Answer::ending) {
            // It is saving what the user dictated last: this launch runs once it has gone.
            std::cerr << "Parlowen is still quitting; starting once it has ended.\n";
            role = instance.claimOnceFree(kEndingWait);
            if (role == SingleInstance::Role::secondary) {
                std::cerr << "The Parlowen that is quitting did not end within "
                          << kEndingWait.count() / 1000 << " s.\n";
                return 1;
            }
        } else {
            role = instance.claim();  // it may have ended meanwhile
        }
        if (role == SingleInstance::Role::secondary) {
            std::cerr << "Parlowen is already running but does not answer.\n";
            return 1;
        }
    }
    if (!instance.problem().empty()) {
        std::cerr << "Parlowen: cannot make sure that only one copy runs (" << instance.problem()
                  << ").\n";
    }

    // One BLAS thread per physical core: OpenBLAS would otherwise start one per logical
    // processor, which only wait on each other. Work split over threads narrows it from here.
    platform::accel::setBlasThreads(platform::system::physicalCoreCount());

    parlowen::QuorvaleApp app;
    QObject::connect(&instance, &SingleInstance::showRequested, &app,
                     &parlowen::QuorvaleApp::showMainWindowForAnotherLaunch);
    QObject::connect(&instance, &SingleInstance::peerRefused, &app,
                     [&app](uid_t uid) { app.refusedLaunchPeer(uid); });
    QObject::connect(&app, &parlowen::QuorvaleApp::endingStarted, &instance,
                     &SingleInstance::setEnding);
    app.start();
    const int status = QApplication::exec();
    parlowen::waitForBackgroundWork(status, kBackgroundWorkWait);
    return status;
}
