#pragma once
/*
 * The update framework: checks an appcast feed for a newer version of the
 * program and tells the user in its own small windows. It announces a newer
 * version and opens its download page in the browser; it never downloads or
 * installs anything (on Linux the package manager replaces the program).
 *
 * Conventions:
 * - Threads: everything runs on the main thread (construction, checks, signals,
 *   the delegate's answer, the windows). A check never blocks: the feed is
 *   fetched asynchronously and the result arrives through the event loop.
 * - Transport and trust: the feed comes over HTTPS only (an https address,
 *   redirects never lead to plain http) and is used only when its Ed25519
 *   signature checks out against the public key the updater was made with
 *   (Appcast.h, FeedSignature.h); the links it carries are https too. A feed
 *   larger than 1 MiB is not read to its end: its download is ended. Certificate authorities: the
 * system's, unless the configuration names others.
 * - Failure: a check that fails (no connection, an HTTP error, an unsigned,
 *   altered or malformed feed) ends with a CheckResult of kind failed and a text
 *   that names the cause last. An interactive check shows it in a window; a
 *   background check prints it as one "[Updater] " diagnostic line and shows
 *   nothing. A configuration that cannot work (no feed address, an address that
 *   is not https, a bad public key or program version) makes checks impossible
 *   from the start; construction says why in one diagnostic line.
 * - Ownership: the updater owns its network access and its one window; the
 *   caller owns the updater, the user defaults and the delegate, which must
 *   outlive it. As it owns a window, it is destroyed before the QApplication.
 * - Settings: whether automatic checks are on lives in the user defaults under
 *   kAutomaticChecksKey; absent means on (off when checks are impossible).
 */

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

#include "updater/Appcast.h"
#include "updater/Version.h"

namespace platform {
class UserDefaults;
}

namespace updater {

class Updater;
class UpdateWindow;

inline constexpr char kAutomaticChecksKey[] = "updaterAutomaticChecks";

// What the program tells the updater while it checks.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The channels besides the default one whose items this program may take.
    virtual QSet<QString> allowedChannels(const Updater& updater) const = 0;
};

struct UpdaterConfig {
    QUrl feedUrl;                                // https; empty: no checks
    QByteArray publicKey;                        // Ed25519, base64 of the 32 raw bytes
    QString currentVersion;                      // the running program's version
    platform::UserDefaults* defaults = nullptr;  // required
    UpdaterDelegate* delegate = nullptr;         // none: the default channel only
    // Certificate authorities the feed's server is checked against instead of
    // the system's (a test's own certificate).
    std::optional<QList<QSslCertificate>> certificateAuthorities;
};

struct CheckResult {
    enum class Kind { newVersion, upToDate, failed };
    Kind kind = Kind::failed;
    std::optional<AppcastItem> item;  // the newest allowed item when newVersion
    QString error;                    // the cause when failed
};

class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                   setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool sessionInProgress READ sessionInProgress NOTIFY sessionInProgressChanged)

public:
    explicit Updater(UpdaterConfig config, QObject* parent = nullptr);
    ~Updater() override;

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    // A check may start now: the configuration works and no check is under way.
    bool canCheckForUpdates() const { return usable_ && !sessionInProgress_; }
    // A check is under way: from its start until its result is known.
    bool sessionInProgress() const { return sessionInProgress_; }

    // The user asked: the result, whatever it is, is shown in the window, which
    // comes to the front. Does nothing while no check can start.
    void checkForUpdates();
    // Unasked: only a newer version is shown (without taking the focus); an
    // up-to-date result is silent, a failure one diagnostic line. Does nothing
    // while no check can start.
    void checkForUpdatesInBackground();

    // The window that shows results; null until the first one is shown.
    UpdateWindow* window() const { return window_.get(); }

signals:
    void automaticallyChecksForUpdatesChanged();
    void canCheckForUpdatesChanged();
    void sessionInProgressChanged();
    // After every check, before its result is shown.
    void checkFinished(const updater::CheckResult& result);

private:
    enum class Mode { interactive, background };

    void start(Mode mode);
    void finish(Mode mode, QNetworkReply* reply);
    CheckResult evaluate(QNetworkReply& reply) const;
    CheckResult newestAllowed(const QList<AppcastItem>& items) const;
    void show(Mode mode, const CheckResult& result);
    void setSessionInProgress(bool inProgress);

    UpdaterConfig config_;
    std::optional<Version> currentVersion_;
    QNetworkAccessManager* network_;  // a child: see start()
    bool usable_ = false;
    bool sessionInProgress_ = false;
    std::unique_ptr<UpdateWindow> window_;
};

}  // namespace updater
