// orvane: the desk in the tray. It reads no options of its own; Qt's stay.
#include <QApplication>

#include "OrvaneApp.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    return orvane::OrvaneApp().run();
}
