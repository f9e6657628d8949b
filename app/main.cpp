// orvane: the desk in the tray.
#include <QApplication>

#include "CommandLine.h"
#include "OrvaneApp.h"

int main(int argc, char** argv) {
    if (const std::optional<int> status = orvane::handleCommandLine(argc, argv)) return *status;
    QApplication application(argc, argv);
    // A library call still blocked on a worker thread (a scan, a connect) does not
    // hold up the exit: the blocking pool abandons it, and its late result finds no
    // application to report to (core/Async.h).
    return orvane::OrvaneApp().run();
}
