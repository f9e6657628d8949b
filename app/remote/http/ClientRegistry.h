#pragma once
// The programs that asked to use the local HTTP interface, with the user's
// decision on each. Main thread only.
//
// A registration of a new or denied ID asks the user in a modal alert. Alerts are
// shown one at a time in the order of their registrations: a registration that
// arrives while an alert is open waits in a queue and is handled, against the
// status the user's answer left, once the alert is closed. The queue is bounded,
// as any local program can register: an ID that is already waiting or being
// asked about is not queued again, and at most kMaxWaiting registrations wait.
// The alert's event loop still runs other queued main-thread work (status reads,
// desk commands, further registrations), so the HTTP interface keeps answering
// while the user decides. Only the user's answer is stored: when the program ends
// with an alert open, that client and the registrations queued behind it stay
// pending, so nothing is stored for them.
//
// Whatever a client sent (its name and ID) is shown as plain text, never as
// markup, and the alert ignores its buttons, Enter and Escape for answerDelay
// after it appears, so that a keystroke meant for another window does not
// answer it. Closing the window (its close button, Alt+F4) answers Deny at once:
// that answer is the safe one. The HTTP route has refused beforehand what would
// lay the text out (control characters, line and paragraph separators,
// bidirectional controls).

#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <deque>
#include <optional>

namespace platform {
class UserDefaults;
}

namespace orvane {

enum class ClientStatus { pending, allowed, denied };

QString rawValue(ClientStatus status);
QString displayName(ClientStatus status);

struct RegisteredClient {
    QString id;
    QString name;
    ClientStatus status = ClientStatus::pending;
    bool operator==(const RegisteredClient&) const = default;
};

class ClientRegistry : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<orvane::RegisteredClient> clients READ clients NOTIFY clientsChanged)

public:
    // The application's registry on the standard user defaults.
    static ClientRegistry& shared();

    static constexpr std::chrono::milliseconds kAnswerDelay{500};
    static constexpr qsizetype kMaxWaiting = 16;

    // Loads the allowed and denied clients stored in defaults.
    explicit ClientRegistry(platform::UserDefaults& defaults,
                            std::chrono::milliseconds answerDelay = kAnswerDelay,
                            QObject* parent = nullptr);

    QList<RegisteredClient> clients() const { return clients_; }

    // id and name are trimmed and not empty (the HTTP route checks them).
    // Queues the registration to be asked about, unless it would add nothing: the
    // ID is allowed, pending (its alert is open) or already waiting. False, and
    // nothing queued, when kMaxWaiting registrations wait already. Never opens an
    // alert, so a caller that waits for the answer is not held until the user
    // decides.
    bool offer(const QString& id, const QString& name);
    // Asks about the waiting registrations one after another. While an alert is
    // open it returns at once: the call that opened the alert goes on with the
    // queue once the alert is closed.
    void askWaiting();

    std::optional<ClientStatus> status(const QString& id) const;
    bool isAllowed(const QString& id) const;
    void forget(const QString& id);

signals:
    void clientsChanged();

private:
    struct Registration {
        QString id;
        QString name;
    };

    void handleRegistration(const Registration& registration);
    void showAlert(const QString& id, const QString& name);
    std::optional<RegisteredClient> client(const QString& id) const;
    void upsert(const RegisteredClient& client);
    void rememberName(const QString& name, const QString& id);
    std::optional<QString> storedName(const QString& id) const;
    static QString nameKey(const QString& id);
    void appendPersisted(const QString& id, const QString& key);
    void removePersisted(const QString& id, const QString& key);
    void sort();

    platform::UserDefaults& defaults_;
    const std::chrono::milliseconds answerDelay_;
    QList<RegisteredClient> clients_;
    std::deque<Registration> waiting_;
    bool alertOpen_ = false;
    // An alert was ended by the program's end: no further alert is shown.
    bool ended_ = false;
};

}  // namespace orvane
