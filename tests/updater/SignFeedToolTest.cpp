// The release tool for real: a key pair, a signed feed, and that feed accepted
// by an updater built with the printed public key.

#include <sys/stat.h>
#include <QFile>
#include <QProcess>

#include "UpdaterFixture.h"
#include "updater/UpdateWindow.h"

using namespace updatertest;

namespace {

struct ToolRun {
    int exitCode;
    QByteArray out;
    QByteArray err;
};

ToolRun signFeedTool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(SIGN_FEED_PATH), arguments);
    if (!process.waitForFinished(30000)) return {-1, {}, "did not finish"};
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

class SignFeedTool : public UpdaterFixture {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
    static void write(const QString& path, const QByteArray& data) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }
};

TEST_F(SignFeedTool, SignsAFeedThatTheUpdaterAccepts) {
    const ToolRun generated = signFeedTool({QStringLiteral("--generate-key"), path("release.pem")});
    ASSERT_EQ(generated.exitCode, 0) << generated.err.toStdString();
    struct stat key = {};
    ASSERT_EQ(::stat(QFile::encodeName(path("release.pem")).constData(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    const ToolRun again = signFeedTool({QStringLiteral("--generate-key"), path("release.pem")});
    EXPECT_EQ(again.exitCode, 1);

    write(path("feed.xml"), appcast({{"1.5.0", ""}}));
    const ToolRun signedRun =
        signFeedTool({QStringLiteral("--key"), path("release.pem"), path("feed.xml"),
                      QStringLiteral("-o"), path("signed.xml")});
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err.toStdString();
    QFile signedFile(path("signed.xml"));
    ASSERT_TRUE(signedFile.open(QIODevice::ReadOnly));
    server.serve(signedFile.readAll());

    updater::UpdaterConfig settings = config();
    settings.publicKey = generated.out.trimmed();
    updater::Updater updater(settings);
    Results results(updater);
    updater.checkForUpdatesInBackground();
    const updater::CheckResult result = results.next();
    EXPECT_EQ(result.kind, updater::CheckResult::Kind::newVersion) << result.error.toStdString();
    if (updater.window()) updater.window()->close();
}

TEST_F(SignFeedTool, RefusesToSignAFeedThatDoesNotRead) {
    ASSERT_EQ(signFeedTool({QStringLiteral("--generate-key"), path("release.pem")}).exitCode, 0);
    write(path("feed.xml"),
          appcast({{"1.5", ""}}).replace("<update:version>1.5", "<update:version>"));
    const ToolRun run = signFeedTool({QStringLiteral("--key"), path("release.pem"),
                                      path("feed.xml"), QStringLiteral("-o"), path("signed.xml")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "sign-feed: " + QFile::encodeName(path("feed.xml")) + ": feed item 1: no version\n");
    EXPECT_FALSE(QFile::exists(path("signed.xml")));
}

}  // namespace
