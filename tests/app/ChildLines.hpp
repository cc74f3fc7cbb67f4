#pragma once
// Reading the report lines a helper process of a test writes on its standard output.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <optional>
#include <string>

namespace parlowen::testing {

// The next line `process` writes, without its newline; nothing once `timeoutMs` has passed or
// the process has ended. With `pumpEvents`, Qt events of the test itself keep flowing meanwhile.
inline std::optional<std::string> readChildLine(QProcess& process, qint64 timeoutMs,
                                                bool pumpEvents) {
    QElapsedTimer timer;
    timer.start();
    while (!process.canReadLine()) {
        if (timer.elapsed() > timeoutMs || process.state() == QProcess::NotRunning)
            return std::nullopt;
        process.waitForReadyRead(pumpEvents ? 20 : 50);
        if (pumpEvents && QCoreApplication::instance() != nullptr)
            QCoreApplication::processEvents();
    }
    std::string line = process.readLine().toStdString();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace parlowen::testing
