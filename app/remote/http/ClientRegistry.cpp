#include "ClientRegistry.h"

namespace orvane {

QString rawValue(ClientStatus status) {
    switch (status) {
        case ClientStatus::pending:
            return QStringLiteral("pending");
        case ClientStatus::allowed:
            return QStringLiteral("allowed");
        case ClientStatus::denied:
            return QStringLiteral("denied");
    }
    return {};
}

QString displayName(ClientStatus status) {
    switch (status) {
        case ClientStatus::pending:
            return QStringLiteral("Requested");
        case ClientStatus::allowed:
            return QStringLiteral("Allowed");
        case ClientStatus::denied:
            return QStringLiteral("Denied");
    }
    return {};
}

ClientRegistry& ClientRegistry::shared() {
    static auto* instance = new ClientRegistry;  // lives for the process
    return *instance;
}

void ClientRegistry::registerClient(const QString&, const QString&) {}

std::optional<ClientStatus> ClientRegistry::status(const QString& id) const {
    for (const RegisteredClient& client : clients_)
        if (client.id == id) return client.status;
    return std::nullopt;
}

bool ClientRegistry::isAllowed(const QString& id) const {
    return status(id) == ClientStatus::allowed;
}

void ClientRegistry::forget(const QString&) {}

}  // namespace orvane
