/*
 * The constructor opens a nonblocking socket pair, hands its write end to the signal handler and
 * watches the read end with a QSocketNotifier. readPending() drains the bytes and emits one
 * received() per signal number read.
 */
#include "platform/TerminationSignals.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace platform {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
volatile sig_atomic_t writeEnd = -1;

void handle(int signalNumber) {
    // write may change errno, and the interrupted code may still read it afterwards.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    if (writeEnd >= 0) [[maybe_unused]]
        auto written = ::write(writeEnd, &byte, 1);
    errno = savedErrno;
}

void setHandler(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kSignals) ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // If the pair cannot be created, no handler is installed and both signals keep their default
    // action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) return;
    writeEnd = fds_[0];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this,
                     &TerminationSignals::readPending);
    setHandler(handle);
}

TerminationSignals::~TerminationSignals() {
    // The handlers are removed first, then the write end is cleared, and only then are the
    // descriptors closed.
    setHandler(SIG_DFL);
    writeEnd = -1;
    notifier_.reset();
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

void TerminationSignals::readPending() {
    unsigned char byte = 0;
    while (::read(fds_[1], &byte, 1) == 1) emit received(byte);
}

}  // namespace platform
