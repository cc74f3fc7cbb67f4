#pragma once
// The test text field (x11_text_field) as a child process. It says "ready" once it has the
// keyboard focus and then writes its whole text as a line "text <UTF-8>" after every change,
// so a test waits until the field holds what it expects, however late the field gets to its
// keys, instead of asking at a moment of its own.
#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <string>
#include <utility>

#include "ChildLines.hpp"
#include "TestPaths.hpp"

namespace parlowen::testing {

class TextFieldProcess {
  public:
    ~TextFieldProcess() { quit(); }

    // Ends the field (continuing it first, should a test have stopped it).
    void quit() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
        process_.write("quit\n");
        if (!process_.waitForFinished(60000)) process_.kill();
    }

    // Starts the field and waits until it has the focus; false with `error()` set otherwise.
    bool start(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        process_.setProgram(::testsupport::x11TextField());
        process_.setProcessEnvironment(environment);
        process_.start();
        if (!process_.waitForStarted(60000)) {
            error_ = "the text field did not start";
            return false;
        }
        if (!readLineWithin(60000) || line_ != "ready") {
            error_ = "the text field did not come up: " + line_ + " " +
                     process_.readAllStandardError().toStdString();
            return false;
        }
        return true;
    }

    // Waits until the field holds `expected` (at most 60 s); returns what it holds then.
    std::string waitForText(const std::string& expected) {
        QElapsedTimer timer;
        timer.start();
        while (text_ != expected) {
            const qint64 left = 60000 - timer.elapsed();
            if (left <= 0 || !readLineWithin(static_cast<int>(left))) break;
            if (line_.rfind("text ", 0) == 0) text_ = line_.substr(5);
        }
        return text_;
    }

    qint64 processId() const { return process_.processId(); }
    const std::string& error() const { return error_; }

  private:
    // Reads the next line the field writes, keeping Qt events of the test itself flowing.
    bool readLineWithin(int timeoutMs) {
        auto line = readChildLine(process_, timeoutMs, true);
        if (!line) return false;
        line_ = std::move(*line);
        return true;
    }

    QProcess process_;
    std::string line_;
    std::string text_;
    std::string error_;
};

}  // namespace parlowen::testing
