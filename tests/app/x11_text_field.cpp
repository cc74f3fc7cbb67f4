// A small X text field for typing tests: shows a focused QLineEdit, prints "ready" once it
// has the keyboard focus, and on the line "quit" from standard input prints its text
// (UTF-8) and exits.
#include <unistd.h>
#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLineEdit field;
    field.setWindowTitle("text field");
    field.resize(600, 40);
    field.show();
    field.activateWindow();
    field.setFocus();

    QTimer readiness;
    QObject::connect(&readiness, &QTimer::timeout, [&] {
        if (field.hasFocus() && field.isActiveWindow()) {
            readiness.stop();
            std::printf("ready\n");
            std::fflush(stdout);
        } else {
            field.activateWindow();
            field.setFocus();
        }
    });
    readiness.start(50);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        if (read(STDIN_FILENO, line, sizeof line - 1) <= 0 || QByteArray(line).startsWith("quit")) {
            const QByteArray text = field.text().toUtf8();
            std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
            std::printf("\n");
            std::fflush(stdout);
            app.quit();
        }
    });
    return app.exec();
}
