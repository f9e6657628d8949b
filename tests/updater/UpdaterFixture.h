#pragma once
// What the updater tests share: a feed server, a release key, a private settings
// store and an updater configuration that trusts the server's certificate.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "FeedServer.h"
#include "platform/UserDefaults.h"
#include "updater/FeedSignature.h"
#include "updater/Updater.h"

namespace updatertest {

class UpdaterFixture : public ::testing::Test {
protected:
    updater::UpdaterConfig config(const QString& version = QStringLiteral("1.4.0")) {
        updater::UpdaterConfig config;
        config.feedUrl = server.url();
        config.publicKey = key.publicKeyBase64;
        config.currentVersion = version;
        config.defaults = defaults.get();
        config.certificateAuthorities = server.certificateAuthorities();
        return config;
    }
    void serveSigned(const QList<Release>& releases) {
        server.serve(updater::signFeed(appcast(releases), key.privateKeyPem));
    }

    FeedServer server;
    updater::FeedKeyPair key = updater::generateFeedKeyPair();
    QTemporaryDir dir;
    std::unique_ptr<platform::UserDefaults> defaults =
        std::make_unique<platform::UserDefaults>(dir.filePath(QStringLiteral("defaults.json")));
};

// Collects the results of an updater's checks.
class Results {
public:
    explicit Results(updater::Updater& updater);
    // Waits for the next result (at most 20 s) and gives it.
    updater::CheckResult next();
    int count() const { return int(results_.size()); }

private:
    QList<updater::CheckResult> results_;
    int taken_ = 0;
};

}  // namespace updatertest
