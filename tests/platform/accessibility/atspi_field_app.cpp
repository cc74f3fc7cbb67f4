// An accessible Qt window for accessibility tests: one focused field, chosen by the first
// argument ("line": a line edit holding the second argument; "multi": a multi-line field
// holding it with its second line selected). Prints "ready" once the field has the keyboard
// focus, and on "quit" from standard input prints the field's text and exits.
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString kind = argc > 1 ? argv[1] : "line";
    const QString content = argc > 2 ? QString::fromUtf8(argv[2]) : QString();
    QWidget window;
    window.setWindowTitle("field app");
    auto* layout = new QVBoxLayout(&window);
    QWidget* field = nullptr;
    std::function<QString()> text;
    if (kind == "multi") {
        auto* edit = new QPlainTextEdit(content);
        const QTextBlock second = edit->document()->findBlockByNumber(1);
        QTextCursor cursor(second);
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        edit->setTextCursor(cursor);
        text = [edit] { return edit->toPlainText(); };
        field = edit;
    } else {
        auto* edit = new QLineEdit(content);
        edit->deselect();
        text = [edit] { return edit->text(); };
        field = edit;
    }
    layout->addWidget(field);
    window.resize(600, 200);
    window.move(100, 120);
    window.show();

    QTimer readiness;
    QObject::connect(&readiness, &QTimer::timeout, [&] {
        if (field->hasFocus() && window.isActiveWindow()) {
            readiness.stop();
            std::printf("ready\n");
            std::fflush(stdout);
        } else {
            window.activateWindow();
            field->setFocus();
        }
    });
    readiness.start(50);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        if (read(STDIN_FILENO, line, sizeof line - 1) <= 0 || QByteArray(line).startsWith("quit")) {
            const QByteArray bytes = text().toUtf8();
            std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
            std::fflush(stdout);
            app.quit();
        }
    });
    return app.exec();
}
