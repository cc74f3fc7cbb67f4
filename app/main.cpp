// Parlowen: push-to-talk dictation for the Linux desktop.
#include <QApplication>

#include "QuorvaleApp.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The names are set before QuorvaleApp is constructed, so everything it creates already sees
    // the application and organisation names.
    QApplication::setApplicationName("Parlowen");
    QApplication::setOrganizationName("quorvale");
    QApplication::setDesktopFileName("parlowen");
    parlowen::QuorvaleApp app;
    app.start();
    return QApplication::exec();
}
