// sign-feed: signs an update feed with the release key, after checking that the
// feed reads as an appcast, and makes a new release key pair. See --help.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <cstdio>

#include "updater/Appcast.h"
#include "updater/FeedSignature.h"
#include "updater/UpdateError.h"

namespace {

// Reads the whole file; an open failure becomes an UpdateError with the path and Qt's reason,
// which main prints before exiting with status 1.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw updater::UpdateError(QStringLiteral("read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

// A private key never replaces another one and is readable by its owner only.
void writePrivateKey(const QString& path, const QByteArray& pem) {
    // NewOnly makes open fail when the path exists, so an existing key is never overwritten; the
    // permissions are narrowed before the key is written, and a short write also throws.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) || file.write(pem) != pem.size())
        throw updater::UpdateError(QStringLiteral("write %1: %2").arg(path, file.errorString()));
}

// An empty path means no --output was given, so the signed feed goes to standard output.
void writeOutput(const QString& path, const QByteArray& data) {
    if (path.isEmpty()) {
        std::fwrite(data.constData(), 1, size_t(data.size()), stdout);
        return;
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves an earlier output file untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        throw updater::UpdateError(QStringLiteral("write %1: %2").arg(path, file.errorString()));
}

// Parses the command line and does one of two jobs; every usage or I/O problem is thrown as
// UpdateError, so the only value returned is 0.
int run(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Signs an update feed (an appcast) with an Ed25519 private key, after checking that\n"
        "every item reads: the signature becomes the feed's last line. A signature the feed\n"
        "already ends with is replaced.\n"
        "\n"
        "  sign-feed --key release.pem feed.xml [--output signed.xml]\n"
        "  sign-feed --generate-key release.pem\n"
        "\n"
        "--generate-key writes a new private key (readable by its owner only, never over an\n"
        "existing file) and prints its public key, the value of the build's\n"
        "ORVANE_UPDATE_PUBLIC_KEY."));
    parser.addHelpOption();
    const QCommandLineOption key(QStringLiteral("key"),
                                 QStringLiteral("The private key (PEM) to sign with."),
                                 QStringLiteral("file"));
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")},
                                    QStringLiteral("Where to write the signed feed (default: "
                                                   "standard output)."),
                                    QStringLiteral("file"));
    const QCommandLineOption generate(QStringLiteral("generate-key"),
                                      QStringLiteral("Write a new private key to the file and "
                                                     "print its public key."),
                                      QStringLiteral("file"));
    parser.addOptions({key, output, generate});
    parser.addPositionalArgument(QStringLiteral("feed"), QStringLiteral("The feed to sign."));
    // process handles --help itself and exits on unknown options, before any of the checks below.
    parser.process(app);

    // Key generation and signing exclude each other: --generate-key together with --key or a feed
    // is rejected rather than one of them being ignored.
    if (parser.isSet(generate)) {
        if (parser.isSet(key) || !parser.positionalArguments().isEmpty())
            throw updater::UpdateError(QStringLiteral("--generate-key takes no feed and no --key"));
        const updater::FeedKeyPair pair = updater::generateFeedKeyPair();
        writePrivateKey(parser.value(generate), pair.privateKeyPem);
        // The public key is printed only after the private key file was written, so an existing
        // file means nothing is printed.
        std::printf("%s\n", pair.publicKeyBase64.constData());
        return 0;
    }
    // Signing needs exactly one positional feed; zero feeds or two feeds both fail here.
    if (!parser.isSet(key) || parser.positionalArguments().size() != 1)
        throw updater::UpdateError(QStringLiteral("give --key and one feed (see --help)"));
    const QString feedPath = parser.positionalArguments().constFirst();
    const QByteArray feed = readFile(feedPath);
    // The key file is read after the feed, so a missing feed is reported before a missing key.
    const QByteArray signedFeed = updater::signFeed(feed, readFile(parser.value(key)));
    // The signed result, not the input, is parsed: this checks that the signature line leaves a
    // readable appcast and that every item has a valid version and https links.
    try {
        updater::parseAppcast(signedFeed);
    } catch (const updater::UpdateError& error) {
        // Prefixes the feed's path, so the message reads e.g. "feed.xml: feed item 2: no version".
        throw updater::UpdateError(feedPath + QStringLiteral(": ") + error.text());
    }
    // Output is written only after the check passed, so a broken feed never yields a signed file.
    writeOutput(parser.value(output), signedFeed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sign-feed"));
    try {
        return run(app);
    } catch (const updater::UpdateError& error) {
        std::fprintf(stderr, "sign-feed: %s\n", error.what());
        return 1;
    }
}
