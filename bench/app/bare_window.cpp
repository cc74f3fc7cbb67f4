// The reference side of the start-up benchmark: a Qt application that shows one ordinary
// window of the main window's size and exits once the X server has exposed it.
#include <QApplication>
#include <QTest>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(800, 600);
    window.show();
    return QTest::qWaitForWindowExposed(&window) ? 0 : 1;
}
