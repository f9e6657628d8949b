// orvane: the desk in the tray. It reads no options of its own; Qt's stay.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "OrvaneApp.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const int status = orvane::OrvaneApp().run();
    // The termination steps are done and the program's own objects are gone. A
    // library call may still block on a worker thread (a scan, a connect): it has
    // nothing left to report to, so the process ends now instead of waiting for it
    // at exit, or letting it post to an application object that no longer exists.
    std::fflush(stdout);
    std::_Exit(status);
}
