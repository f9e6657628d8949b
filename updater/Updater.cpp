/*
 * Checks an appcast feed for a newer version. start() fetches the feed over HTTPS and ends the
 * download if it grows too large. finish() turns the reply into a CheckResult through evaluate()
 * and newestAllowed(), then reports it through checkFinished and show(). usable_ and
 * sessionInProgress_ together make canCheckForUpdates, so one check runs at a time, and none runs
 * on a configuration the constructor rejected. The window is made on the first result that is
 * shown and reused after that.
 */
#include "updater/Updater.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <chrono>

#include "platform/Diagnostics.h"
#include "platform/UserDefaults.h"
#include "updater/FeedSignature.h"
#include "updater/UpdateError.h"
#include "updater/UpdateWindow.h"

namespace updater {

namespace {

using namespace std::chrono_literals;

// A feed server that stops sending for this long ends the check.
constexpr auto kFeedTimeout = 60s;
// A feed is a few kilobytes; past this its download ends, so that no server can make the
// program hold more in memory.
constexpr qint64 kMaxFeedBytes = 1024 * 1024;
// A marker set on the reply when its download is ended for size, so that evaluate() can tell this
// apart from other errors, since abort() reports only a cancellation.
constexpr char kTooLarge[] = "feedTooLarge";

void diagnostic(const QString& text) {
    platform::diagnostic(QStringLiteral("Updater"), text);
}

}  // namespace

Updater::Updater(UpdaterConfig config, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      currentVersion_(Version::parse(config_.currentVersion)),
      network_(new QNetworkAccessManager(this)) {
    Q_ASSERT(config_.defaults);
    // Qt's default too; said here because the feed's transport depends on it.
    network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);

    // The tests run in order and only the first failing one is named: an empty address gives "no
    // feed address" even when the key is bad too.
    QString problem;
    if (config_.feedUrl.isEmpty())
        problem = QStringLiteral("no feed address");
    else if (!config_.feedUrl.isValid() || config_.feedUrl.scheme() != u"https" ||
             config_.feedUrl.host().isEmpty())
        problem = QStringLiteral("the feed address %1 is not an https address")
                      .arg(config_.feedUrl.toString());
    else if (!isValidPublicKey(config_.publicKey))
        problem = QStringLiteral("the feed's public key is missing or not an Ed25519 key");
    else if (!currentVersion_)
        problem = QStringLiteral("the program's version \"%1\" is not a valid version")
                      .arg(config_.currentVersion);
    // Nothing else sets usable_, so a rejected configuration stays off for the updater's whole
    // life.
    usable_ = problem.isEmpty();
    if (!usable_) diagnostic(QStringLiteral("update checks are off: ") + problem);
}

Updater::~Updater() = default;

bool Updater::automaticallyChecksForUpdates() const {
    if (!usable_) return false;
    // Absent, or something other than a switch: the default, on.
    const QVariant stored = config_.defaults->object(QLatin1String(kAutomaticChecksKey));
    // For example, a stored false gives false, while a stored text or no entry at all gives true.
    return stored.typeId() == QMetaType::Bool ? stored.toBool() : true;
}

void Updater::setAutomaticallyChecksForUpdates(bool on) {
    // Comparing the getter before and after emits nothing when the value is unchanged or the
    // updater is unusable (always false); the setting is written either way.
    const bool before = automaticallyChecksForUpdates();
    config_.defaults->set(QLatin1String(kAutomaticChecksKey), on);
    if (automaticallyChecksForUpdates() != before) emit automaticallyChecksForUpdatesChanged();
}

void Updater::checkForUpdates() {
    start(Mode::interactive);
}

void Updater::checkForUpdatesInBackground() {
    start(Mode::background);
}

void Updater::start(Mode mode) {
    // A check under way, or an unusable configuration, makes both entry points do nothing, so
    // checks never stack.
    if (!canCheckForUpdates()) return;
    // Set before the request, so that a second call in the same event-loop turn already returns
    // above.
    setSessionInProgress(true);
    QNetworkRequest request(config_.feedUrl);
    // 60 s becomes 60000 ms.
    request.setTransferTimeout(int(std::chrono::milliseconds(kFeedTimeout).count()));
    if (config_.certificateAuthorities) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(*config_.certificateAuthorities);
        request.setSslConfiguration(tls);
    }
    // The reply belongs to the network access manager, a child of this updater:
    // destroying the updater ends a check under way without calling back.
    QNetworkReply* reply = network_->get(request);
    // The download ends as soon as more than the limit has come.
    connect(reply, &QNetworkReply::downloadProgress, this,
            [reply](qint64 received, qint64 announced) {
                // Later progress signals after the abort do nothing, so abort() is called once.
                if (reply->property(kTooLarge).toBool()) return;
                // announced is -1 when the size is unknown, so such a feed runs until the received
                // bytes pass the limit; an announced 2 MiB ends it before any body arrives.
                if (received <= kMaxFeedBytes && announced <= kMaxFeedBytes) return;
                reply->setProperty(kTooLarge, true);
                reply->abort();
            });
    connect(reply, &QNetworkReply::finished, this, [this, mode, reply] { finish(mode, reply); });
}

void Updater::finish(Mode mode, QNetworkReply* reply) {
    // deleteLater rather than delete, because this runs inside the reply's own finished signal and
    // evaluate still reads it.
    reply->deleteLater();
    const CheckResult result = evaluate(*reply);
    // Cleared before checkFinished, so a handler may start the next check at once.
    setSessionInProgress(false);
    emit checkFinished(result);
    show(mode, result);
}

CheckResult Updater::evaluate(QNetworkReply& reply) const {
    const QString source = QStringLiteral("could not fetch %1: ").arg(config_.feedUrl.toString());
    try {
        // The size marker comes first because an aborted reply also carries an error; the status
        // comes before error() so that an HTTP failure reads, for example, "the server answered
        // 404 Not Found".
        if (reply.property(kTooLarge).toBool())
            throw UpdateError(source + QStringLiteral("the feed is larger than 1 MiB"));
        const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status (no HTTP answer, such as a failed connection) falls through to the error()
        // test below.
        if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
            throw UpdateError(
                source +
                QStringLiteral("the server answered %1 %2")
                    .arg(status.toInt())
                    .arg(reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        if (reply.error() != QNetworkReply::NoError)
            throw UpdateError(source + reply.errorString());
        // The body is parsed only after its signature checks out; an UpdateError from either step
        // becomes a failed result below.
        return newestAllowed(parseAppcast(verifiedFeedContent(reply.readAll(), config_.publicKey)));
    } catch (const UpdateError& error) {
        return CheckResult{.kind = CheckResult::Kind::failed, .item = {}, .error = error.text()};
    }
}

CheckResult Updater::newestAllowed(const QList<AppcastItem>& items) const {
    // Without a delegate the set is empty, so only items without a channel count.
    const QSet<QString> channels =
        config_.delegate ? config_.delegate->allowedChannels(*this) : QSet<QString>();
    const AppcastItem* newest = nullptr;
    for (const AppcastItem& item : items) {
        if (!item.channel.isEmpty() && !channels.contains(item.channel)) continue;
        // A strict comparison keeps the first of equal versions in feed order.
        if (!newest || newest->version < item.version) newest = &item;
    }
    // currentVersion_ is set here because checks only run when usable_, which needs a parsed
    // version. For example, a current 1.4 and a newest 1.4.0 compare equal, giving upToDate.
    if (newest && *currentVersion_ < newest->version)
        return CheckResult{.kind = CheckResult::Kind::newVersion, .item = *newest, .error = {}};
    return CheckResult{.kind = CheckResult::Kind::upToDate, .item = {}, .error = {}};
}

void Updater::show(Mode mode, const CheckResult& result) {
    if (mode == Mode::background && result.kind != CheckResult::Kind::newVersion) {
        if (result.kind == CheckResult::Kind::failed)
            diagnostic(QStringLiteral("background check failed: ") + result.error);
        return;
    }
    // No parent widget, so window_ alone owns it.
    if (!window_) window_ = std::make_unique<UpdateWindow>();
    switch (result.kind) {
        case CheckResult::Kind::newVersion:
            window_->showNewVersion(*result.item, config_.currentVersion);
            break;
        case CheckResult::Kind::upToDate:
            window_->showUpToDate(config_.currentVersion);
            break;
        case CheckResult::Kind::failed:
            window_->showFailure(result.error);
            break;
    }
    // An unasked result must not take the keyboard from what the user is doing.
    window_->setAttribute(Qt::WA_ShowWithoutActivating, mode == Mode::background);
    window_->show();
    window_->raise();
    if (mode == Mode::interactive) window_->activateWindow();
}

void Updater::setSessionInProgress(bool inProgress) {
    // A repeated value returns without emitting anything.
    if (inProgress == sessionInProgress_) return;
    // canCheckForUpdates is read before and after the change, so its signal fires only when it
    // really changes.
    const bool couldCheck = canCheckForUpdates();
    sessionInProgress_ = inProgress;
    emit sessionInProgressChanged();
    if (canCheckForUpdates() != couldCheck) emit canCheckForUpdatesChanged();
}

}  // namespace updater
