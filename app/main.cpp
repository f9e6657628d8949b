// orvane: the desk in the tray. It reads no options of its own; Qt's stay.
#include <QApplication>

#include "OrvaneApp.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // A library call still blocked on a worker thread (a scan, a connect) does not
    // hold up the exit: the blocking pool abandons it, and its late result finds no
    // application to report to (core/Async.h).
    return orvane::OrvaneApp().run();
}
