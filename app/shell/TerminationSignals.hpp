#pragma once
// SIGTERM (the session ending, a service manager), SIGINT and SIGHUP as a Qt signal on the GUI
// thread, so that they end the application through its normal quit. One per process; the
// default handlers come back with its end.
#include <QObject>

#include <memory>

class QSocketNotifier;

namespace parlowen {

class TerminationSignals : public QObject {
    Q_OBJECT

  public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

  signals:
    void received(int signal);

  private:
    void readPending();

    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace parlowen
