/*
 * Turns SIGTERM, SIGINT and SIGHUP into the received Qt signal. The handler writes the signal
 * number as one byte into one end of a socket pair, and a QSocketNotifier on the other end calls
 * readPending on the event loop. The socket ends are file-scope state shared by handler and
 * object, so the constructor and destructor manage them for the whole process.
 */
#include "shell/TerminationSignals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>

namespace parlowen {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler may only write: the signal's number goes through a socket to the event loop.
int pipeEnds[2] = {-1, -1};

void onSignal(int number) {
    // write may change errno, and the interrupted code may still read it.
    const int saved = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const auto written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::readPending);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int number : kSignals) ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    if (!notifier_) return;
    // Default handlers come back before the ends close, so no signal arrives while the write end
    // is being closed.
    for (int number : kSignals) ::signal(number, SIG_DFL);
    notifier_.reset();
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void TerminationSignals::readPending() {
    // The read end is non-blocking, so the loop takes every queued byte and ends when read returns
    // -1 on an empty socket.
    char byte = 0;
    while (::read(pipeEnds[0], &byte, 1) == 1) emit received(static_cast<unsigned char>(byte));
}

}  // namespace parlowen
