#pragma once
// Generic-password items (service + account -> secret bytes) in the desktop's
// Secret Service. Synchronous. When no Secret Service is reachable, loads give
// nothing and stores are ignored (one diagnostic line). Secrets are never logged.

#include <QByteArray>
#include <QString>
#include <optional>

namespace platform {

class Keychain {
public:
    // The secret of the first matching item, or nothing. Items that other tools
    // stored with the same "service" and "account" attributes match too.
    static std::optional<QByteArray> load(const QString& service, const QString& account);
    // Stores the secret as the one item under these attributes in the default
    // collection. The items it replaces go only once it is stored: false when it
    // could not be stored, and then the old secret is still there.
    static bool store(const QString& service, const QString& account, const QByteArray& secret);
    // Deletes every matching item; false when the store could not be reached.
    static bool remove(const QString& service, const QString& account);
};

}  // namespace platform
