#pragma once
// SIGTERM and SIGINT (a desktop session ends its programs with SIGTERM) turned
// into a Qt signal on the main thread. The process's handler only writes the
// signal number into a socket pair; a socket notifier reads it on the event
// loop, where the application may do anything.

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace platform {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one object per process. Destroying it puts the
    // default actions back.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received(int signalNumber);

private:
    void readPending();

    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace platform
