// Changes two settings in the store at the path given, then ends at once, as its second
// argument says:
//   return  main returns
//   exit    exit() is called
//   quit    the application quits; the process then ends without its exit handlers
// The store is never destroyed and holds its coalesced changes for an hour, so only the
// end of the process can have written them.
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/UserDefaults.h"

namespace {

void change(platform::UserDefaults& store) {
    store.set("lastHeight", 72.5, platform::UserDefaults::Persist::coalesced);
    store.set("unitSystem", QStringLiteral("Imperial (in)"));
}

platform::UserDefaults& leakedStore(const char* path) {
    return *new platform::UserDefaults(QString::fromLocal8Bit(path), std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string ending = argc == 3 ? argv[2] : "";
    if (ending == "quit") {
        QCoreApplication app(argc, argv);
        change(leakedStore(argv[1]));
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        app.exec();
        _exit(0);
    }
    if (ending != "return" && ending != "exit") {
        std::fprintf(stderr, "usage: %s PATH return|exit|quit\n", argv[0]);
        return 2;
    }
    change(leakedStore(argv[1]));
    if (ending == "exit") std::exit(0);
    return 0;
}
