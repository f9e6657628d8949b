#include "CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <vector>

namespace orvane {

namespace {

void print(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// The options that Qt 6's application classes and its X11 platform take out of
// the command line themselves, and whether each takes a value. None is listed in
// the help: they are Qt's, the same in every Qt program.
struct QtOption {
    const char* name;
    bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},      {"platformpluginpath", true},
    {"platformtheme", true}, {"plugin", true},
    {"qmljsdebugger", true}, {"qwindowgeometry", true},
    {"qwindowicon", true},   {"qwindowtitle", true},
    {"reverse", false},      {"session", true},
    {"style", true},         {"stylesheet", true},
    {"widgetcount", false},  {"testability", false},
    {"display", true},       {"geometry", true},
    {"title", true},         {"icon", true},
    {"name", true},          {"visual", true},
    {"nograb", false},       {"dograb", false},
};

void addQtOptions(QCommandLineParser& parser) {
    for (const QtOption& known : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(known.name));
        if (known.takesValue) option.setValueName(QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

}  // namespace

std::optional<int> handleCommandLine(int argc, char** argv) {
    if (argc <= 1) return std::nullopt;
    // A plain core application reads the arguments as the system encodes them and
    // names the program in the usage line; it needs no display and is gone before
    // the real application is made. It rearranges the array it is given (it takes
    // -qmljsdebugger out), so it gets a copy and the real application the whole.
    std::vector<char*> copy(argv, argv + argc);
    copy.push_back(nullptr);
    int copyCount = argc;
    QCoreApplication arguments(copyCount, copy.data());
    QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Keeps a Bluetooth LE link to a Yaasa standing desk and controls it from the tray.\n"
        "Programs on this computer can move the desk over HTTP on 127.0.0.1:51423,\n"
        "and the Home app through a HomeKit bridge, once switched on in the settings."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help and ends."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version and ends."));
    parser.addOption(help);
    parser.addOption(version);
    // Qt spells its options with one dash and whole words (-session, -platform),
    // which the parser would otherwise read as a row of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    addQtOptions(parser);

    const bool understood = parser.parse(QCoreApplication::arguments());
    const QStringList extra = parser.positionalArguments();
    if (understood && extra.isEmpty()) {
        if (parser.isSet(help)) {
            print(stdout, parser.helpText());
            return 0;
        }
        if (parser.isSet(version)) {
            print(stdout, QCoreApplication::applicationName() + u' ' +
                              QCoreApplication::applicationVersion() + u'\n');
            return 0;
        }
        return std::nullopt;  // only "--", which ends the options
    }
    const QString problem = understood
                                ? QStringLiteral("Unexpected argument '%1'.").arg(extra.first())
                                : parser.errorText();
    const QString usage = parser.helpText().section(u'\n', 0, 0);
    print(stderr, QStringLiteral("orvane: ") + problem + u'\n' + usage + u'\n' +
                      QStringLiteral("Try 'orvane --help' for more information.\n"));
    return 2;
}

}  // namespace orvane
