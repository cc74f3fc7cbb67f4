// A small X text field for typing tests: shows a focused QLineEdit, prints "ready" once it
// has the keyboard focus, then its whole text as a line "text <UTF-8>" after every change,
// and exits on the line "quit" from standard input.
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

    QObject::connect(&field, &QLineEdit::textChanged, [](const QString& now) {
        const QByteArray text = now.toUtf8();
        std::printf("text ");
        std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
        std::printf("\n");
        std::fflush(stdout);
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        if (read(STDIN_FILENO, line, sizeof line - 1) <= 0 || QByteArray(line).startsWith("quit"))
            app.quit();
    });
    return app.exec();
}
