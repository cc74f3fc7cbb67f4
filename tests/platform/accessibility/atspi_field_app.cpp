// An accessible Qt window for accessibility tests: one focused field, chosen by the first
// argument ("line": a line edit holding the second argument; "multi": a multi-line field
// holding it with its second line selected; "copyonly": a field that offers no accessible
// text but handles Control+A, Control+C and typing itself; "terminal": such a field in the
// terminal role, where Control+C adds "^C" as a terminal's interrupt would). Prints "ready"
// once the field has the keyboard focus, "typed <text>" each time keys change the text of a
// field that handles them itself, and on "quit" from standard input prints the field's text
// and exits.
#include <unistd.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

// Draws its text and edits it from key presses; its accessible object has no text interface.
class PlainField : public QWidget {
  public:
    PlainField(const QString& text, bool terminal) : text_(text), terminal_(terminal) {
        setFocusPolicy(Qt::StrongFocus);
        setObjectName(terminal ? "terminal" : "plain");
        setMinimumHeight(40);
    }
    QString text() const { return text_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), allSelected_ ? QColor(0x99, 0xc8, 0xff) : Qt::white);
        painter.drawText(rect().adjusted(4, 0, 0, 0), Qt::AlignVCenter, text_);
    }
    void keyPressEvent(QKeyEvent* event) override {
        const QString before = text_;
        if (event->matches(QKeySequence::SelectAll)) {
            allSelected_ = true;
        } else if (event->matches(QKeySequence::Copy)) {
            if (terminal_) {
                text_ += "^C";
            } else {
                QGuiApplication::clipboard()->setText(allSelected_ ? text_ : QString());
            }
        } else if (event->key() == Qt::Key_Backspace) {
            text_ = allSelected_ ? QString() : text_.left(text_.size() - 1);
            allSelected_ = false;
        } else if (!event->text().isEmpty() && event->text()[0].isPrint()) {
            if (allSelected_) text_.clear();
            allSelected_ = false;
            text_ += event->text();
        }
        if (text_ != before) {
            std::printf("typed %s\n", text_.toUtf8().constData());
            std::fflush(stdout);
        }
        update();
    }

  private:
    QString text_;
    bool terminal_;
    bool allSelected_ = false;
};

QAccessibleInterface* terminalAccessible(const QString&, QObject* object) {
    if (object == nullptr || !object->isWidgetType() || object->objectName() != "terminal")
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Terminal);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QAccessible::installFactory(terminalAccessible);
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
    } else if (kind == "copyonly" || kind == "terminal") {
        auto* plain = new PlainField(content, kind == "terminal");
        text = [plain] { return plain->text(); };
        field = plain;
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
