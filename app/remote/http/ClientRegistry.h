#pragma once
// The programs that asked to use the local HTTP interface, with the user's
// decision on each. Main thread only.

#include <QList>
#include <QObject>
#include <QString>
#include <optional>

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
    static ClientRegistry& shared();

    QList<RegisteredClient> clients() const { return clients_; }
    void registerClient(const QString& id, const QString& name);
    std::optional<ClientStatus> status(const QString& id) const;
    bool isAllowed(const QString& id) const;
    void forget(const QString& id);

signals:
    void clientsChanged();

private:
    QList<RegisteredClient> clients_;
};

}  // namespace orvane
