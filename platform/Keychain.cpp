// GLib's headers come before Qt's: Qt defines "signals" as a macro, a name GLib uses.
#include <libsecret/secret.h>

#include "platform/Keychain.h"

#include <QMutex>
#include <QSet>
#include <atomic>
#include <memory>

#include "platform/Diagnostics.h"

namespace platform {
namespace {

constexpr const char* secretsName = "org.freedesktop.secrets";
// Bounds on the D-Bus calls made before libsecret is used: a bus that answers
// slowly, or an activatable Secret Service that never comes up, must not block
// the caller for the bus's own activation time-out (up to two minutes).
constexpr int busCallTimeoutMs = 2000;
constexpr int activationTimeoutMs = 5000;

// Matches by the two attributes only, so items of other tools match as well.
SecretSchema makeSchema() {
    SecretSchema schema{};
    schema.name = "org.freedesktop.Secret.Generic";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}
const SecretSchema schema = makeSchema();

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The GError out-parameter of one call.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() {
        if (error_) g_error_free(error_);
    }
    GError** out() { return &error_; }
    bool isSet() const { return error_ != nullptr; }
    // Without GDBus's "GDBus.Error:<name>: " prefix of remote errors.
    QString message() const {
        if (!error_) return QStringLiteral("unknown error");
        g_dbus_error_strip_remote_error(error_);
        return QString::fromUtf8(error_->message);
    }

private:
    GError* error_ = nullptr;
};

// Each distinct problem is reported once per process: a locked or missing
// keyring would otherwise repeat the same line on every keystroke of a key field.
void reportOnce(const QString& text) {
    static QMutex mutex;
    static QSet<QString> reported;
    {
        QMutexLocker lock(&mutex);
        if (reported.contains(text)) return;
        reported.insert(text);
    }
    diagnostic(QStringLiteral("Keychain"), text);
}

VariantPtr callBus(GDBusConnection* bus, const char* method, GVariant* parameters, int timeoutMs,
                   ErrorSlot& error) {
    return VariantPtr(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, error.out()));
}

bool nameHasOwner(GDBusConnection* bus, ErrorSlot& error) {
    const VariantPtr reply =
        callBus(bus, "NameHasOwner", g_variant_new("(s)", secretsName), busCallTimeoutMs, error);
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

// Why the Secret Service cannot be used, or nothing when it can. Activation is
// tried once per process and bounded, so an absent service answers promptly.
std::optional<QString> unreachableCause() {
    ErrorSlot error;
    const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return QStringLiteral("no session bus: ") + error.message();
    if (nameHasOwner(bus.get(), error)) return std::nullopt;
    if (error.isSet()) return error.message();

    static std::atomic<bool> activationTried{false};
    if (activationTried.exchange(true)) return QStringLiteral("%1 is not running").arg(secretsName);
    const VariantPtr started =
        callBus(bus.get(), "StartServiceByName", g_variant_new("(su)", secretsName, 0u),
                activationTimeoutMs, error);
    if (!started) return error.message();
    return std::nullopt;
}

// One line per process however often, and for whatever cause, it is unreachable.
bool reachable() {
    const auto cause = unreachableCause();
    if (!cause) return true;
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true))
        diagnostic(QStringLiteral("Keychain"),
                   QStringLiteral("Secret Service unreachable, secrets are neither read nor "
                                  "stored: ") +
                       *cause);
    return false;
}

QString failure(const char* operation, const QString& service, const QString& account,
                const QString& cause) {
    return QStringLiteral("%1 \"%2\" / \"%3\": %4")
        .arg(QString::fromUtf8(operation), service, account, cause);
}

// Deletes the items under the attributes but the one at `kept`: other tools'
// items and earlier ones of ours, which a load could otherwise find first.
void removeOthers(SecretService* secrets, GHashTable* attributes, const char* kept,
                  const QString& service, const QString& account) {
    ErrorSlot error;
    GList* found = secret_service_search_sync(secrets, &schema, attributes, SECRET_SEARCH_ALL,
                                              nullptr, error.out());
    if (error.isSet()) reportOnce(failure("remove", service, account, error.message()));
    for (GList* at = found; at; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), kept) == 0) continue;
        ErrorSlot deleteError;
        if (!secret_item_delete_sync(item, nullptr, deleteError.out()))
            reportOnce(failure("remove", service, account, deleteError.message()));
    }
    g_list_free_full(found, g_object_unref);
}

}  // namespace

std::optional<QByteArray> Keychain::load(const QString& service, const QString& account) {
    if (!reachable()) return std::nullopt;
    ErrorSlot error;
    const ValuePtr value(secret_password_lookup_binary_sync(
        &schema, nullptr, error.out(), "service", service.toUtf8().constData(), "account",
        account.toUtf8().constData(), nullptr));
    if (error.isSet()) reportOnce(failure("load", service, account, error.message()));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return QByteArray(data, static_cast<qsizetype>(length));
}

bool Keychain::store(const QString& service, const QString& account, const QByteArray& secret) {
    if (!reachable()) return false;
    ErrorSlot error;
    const GObjectPtr<SecretService> secrets(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    const GObjectPtr<SecretCollection> collection(
        secrets ? secret_collection_for_alias_sync(secrets.get(), SECRET_COLLECTION_DEFAULT,
                                                   SECRET_COLLECTION_NONE, nullptr, error.out())
                : nullptr);
    if (!collection) {
        reportOnce(failure(
            "store", service, account,
            error.isSet() ? error.message() : QStringLiteral("there is no default keyring")));
        return false;
    }
    const std::unique_ptr<GHashTable, HashTableUnref> attributes(
        secret_attributes_build(&schema, "service", service.toUtf8().constData(), "account",
                                account.toUtf8().constData(), nullptr));
    const bool text = g_utf8_validate(secret.constData(), secret.size(), nullptr);
    const ValuePtr value(secret_value_new(secret.constData(), secret.size(),
                                          text ? "text/plain" : "application/octet-stream"));
    const QByteArray label = QStringLiteral("%1 (%2)").arg(service, account).toUtf8();
    // Replacing takes the place of our own item in one step; what else matches
    // goes only after that, so a store that fails leaves the old secret.
    const GObjectPtr<SecretItem> item(
        secret_item_create_sync(collection.get(), &schema, attributes.get(), label.constData(),
                                value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
    if (!item) {
        reportOnce(failure("store", service, account, error.message()));
        return false;
    }
    removeOthers(secrets.get(), attributes.get(),
                 g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get())), service, account);
    return true;
}

bool Keychain::remove(const QString& service, const QString& account) {
    if (!reachable()) return false;
    ErrorSlot error;
    secret_password_clear_sync(&schema, nullptr, error.out(), "service",
                               service.toUtf8().constData(), "account",
                               account.toUtf8().constData(), nullptr);
    if (!error.isSet()) return true;
    reportOnce(failure("remove", service, account, error.message()));
    return false;
}

}  // namespace platform
