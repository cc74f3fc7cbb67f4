// The reference side of the start-up benchmark: a Qt application that shows one ordinary
// window of the main window's size, prints "shown" once the X server has exposed it, and exits.
#include <QApplication>
#include <QTest>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(800, 600);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    std::printf("shown\n");
    std::fflush(stdout);
    return 0;
}
