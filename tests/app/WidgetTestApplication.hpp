#pragma once
// The one QApplication of a widget test executable, made by whichever test needs it first
// and kept to the end.
#include <QApplication>

namespace parlowen::testing {

inline void ensureWidgetApplication() {
    if (QApplication::instance()) return;
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

}  // namespace parlowen::testing
