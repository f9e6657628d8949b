// Runs under tests/support/with-keyring.sh: the "Keychain" suite against a real
// gnome-keyring, the "KeychainUnreachable" suite with no Secret Service or no bus.
// GLib's headers come before Qt's: Qt defines "signals" as a macro, a name GLib uses.
#include <libsecret/secret.h>

#include "platform/Keychain.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <algorithm>
#include <memory>

namespace {

// The user's real keyring must never be touched: only the wrapper's private one.
bool inPrivateSession() {
    return qEnvironmentVariableIsSet("ORVANE_TEST_DIR");
}

class Keychain : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateSession()) GTEST_SKIP() << "run through tests/support/with-keyring.sh";
    }
};

struct SecretCase {
    const char* name;
    QString service;
    QString account;
    QByteArray secret;
};

class KeychainRoundTrip : public Keychain, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(KeychainRoundTrip, StoreLoadRemove) {
    const SecretCase& c = GetParam();
    EXPECT_EQ(platform::Keychain::load(c.service, c.account), std::nullopt);
    ASSERT_TRUE(platform::Keychain::store(c.service, c.account, c.secret));
    EXPECT_EQ(platform::Keychain::load(c.service, c.account), c.secret);
    EXPECT_TRUE(platform::Keychain::remove(c.service, c.account));
    EXPECT_EQ(platform::Keychain::load(c.service, c.account), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, KeychainRoundTrip,
    ::testing::Values(
        SecretCase{"ascii", "org.example.app.tolvek", "api-key", "tolvek_abc123"},
        SecretCase{"utf8", "org.example.ünïcode", "kontø", QString("Grüße – ключ 🔑").toUtf8()},
        SecretCase{"binary", "org.example.binary", "blob", QByteArray("\0\xff\x01\x80z", 5)},
        SecretCase{"setupCode", "org.example.homekit", "setup-code", "123-45-678"},
        SecretCase{"empty", "org.example.empty", "nothing", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Keychain, LoadAndRemoveOfMissingItemsAnswerNothingAndSuccess) {
    EXPECT_EQ(platform::Keychain::load("org.example.none", "nobody"), std::nullopt);
    EXPECT_TRUE(platform::Keychain::remove("org.example.none", "nobody"));
}

struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

SecretSchema schemaNamed(const char* name) {
    SecretSchema schema{};
    schema.name = name;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

// How many items the keyring holds under these attributes, whatever their schema
// (asked over D-Bus: the Secret Service's own answer, not libsecret's).
int itemCount(const QString& service, const QString& account) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return -1;
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.toUtf8().constData());
    g_variant_builder_add(&attributes, "{ss}", "account", account.toUtf8().constData());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes),
        G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return -1;
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const int count =
        static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return count;
}

// An item stored by another tool (its own schema) under the attributes.
void storeForeign(const char* schemaName, const char* service, const char* account,
                  const char* secret, const char* collection = SECRET_COLLECTION_DEFAULT) {
    const SecretSchema foreign = schemaNamed(schemaName);
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&foreign, collection, "foreign", secret, nullptr, &error,
                                           "service", service, "account", account, nullptr))
        << (error ? error->message : "");
}

TEST_F(Keychain, SeveralMatchingItemsLoadOneAndAreRemovedTogether) {
    const QString service = "org.example.several";
    storeForeign("org.example.ToolA", "org.example.several", "api-key", "first");
    storeForeign("org.example.ToolB", "org.example.several", "api-key", "second");
    ASSERT_TRUE(platform::Keychain::store(service, "other-account", "other"));
    ASSERT_TRUE(platform::Keychain::store("org.example.other-service", "api-key", "elsewhere"));

    EXPECT_EQ(itemCount(service, "api-key"), 2);

    const auto loaded = platform::Keychain::load(service, "api-key");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(*loaded == "first" || *loaded == "second") << loaded->toStdString();

    EXPECT_TRUE(platform::Keychain::remove(service, "api-key"));
    EXPECT_EQ(platform::Keychain::load(service, "api-key"), std::nullopt);
    EXPECT_EQ(platform::Keychain::load(service, "other-account"), "other");
    EXPECT_EQ(platform::Keychain::load("org.example.other-service", "api-key"), "elsewhere");
}

TEST_F(Keychain, ItemsOfOtherToolsWithTheSameAttributesMatch) {
    storeForeign("org.example.OtherTool", "org.example.foreign", "me", "s3cret");

    EXPECT_EQ(platform::Keychain::load("org.example.foreign", "me"), "s3cret");
    EXPECT_TRUE(platform::Keychain::remove("org.example.foreign", "me"));
    EXPECT_EQ(platform::Keychain::load("org.example.foreign", "me"), std::nullopt);
}

// A store leaves exactly one item, with the new secret, whatever matched before.
TEST_F(Keychain, StoreReplacesEveryMatchingItemWithOne) {
    const QString service = "org.example.replace";
    storeForeign("org.example.OtherTool", "org.example.replace", "api-key", "foreign");
    for (const char* secret : {"first", "second", "second"}) {
        ASSERT_TRUE(platform::Keychain::store(service, "api-key", secret)) << secret;
        EXPECT_EQ(itemCount(service, "api-key"), 1) << secret;
        EXPECT_EQ(platform::Keychain::load(service, "api-key"), secret);
    }
    EXPECT_TRUE(platform::Keychain::remove(service, "api-key"));
}

// Calls of the Secret Service on the shared session connection, which libsecret
// uses too (so the plain session opened here is one it could use as well).
VariantPtr callSecrets(const char* path, const char* interface, const char* method,
                       GVariant* parameters) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface,
                                                  method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return VariantPtr(reply);
}

// The default collection locked as a screen lock does, then unlocked again with
// the password tests/support/with-keyring.sh gives gnome-keyring.
void lockDefaultCollection() {
    const char* paths[] = {"/org/freedesktop/secrets/aliases/default", nullptr};
    callSecrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                g_variant_new("(^ao)", paths));
}

void unlockDefaultCollection() {
    const auto session =
        callSecrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                    g_variant_new("(sv)", "plain", g_variant_new_string("")));
    const auto collection =
        callSecrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                    g_variant_new("(s)", "default"));
    if (!session || !collection) return;
    const char* sessionPath = nullptr;
    const char* collectionPath = nullptr;
    g_variant_get(session.get(), "(v&o)", nullptr, &sessionPath);
    g_variant_get(collection.get(), "(&o)", &collectionPath);
    const char password[] = "orvane-test";
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", sessionPath, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof password - 1, 1),
        "text/plain");
    callSecrets("/org/freedesktop/secrets",
                "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collectionPath, secret));
}

// The old secret in a collection that stays unlocked (the session's), the
// default one locked: the store fails, and the old secret must survive it.
TEST_F(Keychain, FailedStoreKeepsTheOldSecret) {
    const QString service = "org.example.keep";
    storeForeign("org.example.OtherTool", "org.example.keep", "api-key", "old",
                 SECRET_COLLECTION_SESSION);
    lockDefaultCollection();
    EXPECT_FALSE(platform::Keychain::store(service, "api-key", "new"));
    EXPECT_EQ(platform::Keychain::load(service, "api-key"), "old");
    unlockDefaultCollection();
    EXPECT_EQ(itemCount(service, "api-key"), 1);
    ASSERT_TRUE(platform::Keychain::store(service, "api-key", "new"));
    EXPECT_EQ(itemCount(service, "api-key"), 1);
    EXPECT_EQ(platform::Keychain::load(service, "api-key"), "new");
    EXPECT_TRUE(platform::Keychain::remove(service, "api-key"));
}

TEST_F(Keychain, NothingIsWrittenToStandardOutput) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(platform::Keychain::store("org.example.quiet", "a", "do-not-print"));
    EXPECT_EQ(platform::Keychain::load("org.example.quiet", "a"), "do-not-print");
    EXPECT_TRUE(platform::Keychain::remove("org.example.quiet", "a"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

class KeychainUnreachable : public Keychain {};

// Nothing may wait for the bus's activation time-out (two minutes on a standard
// session bus, 25 s on the wrapper's), even when the activated program never
// comes up; the bound only catches such a hang, it does not measure speed.
TEST_F(KeychainUnreachable, CallsAnswerNothingPromptlyWithOneDiagnosticLine) {
    QElapsedTimer elapsed;
    elapsed.start();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(platform::Keychain::load("org.example.app", "api-key"), std::nullopt);
        EXPECT_FALSE(platform::Keychain::store("org.example.app", "api-key", "top-secret-value"));
        EXPECT_FALSE(platform::Keychain::remove("org.example.app", "api-key"));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(elapsed.elapsed(), 20000);

    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.rfind("[Keychain] Secret Service unreachable", 0), 0u) << out;
    EXPECT_EQ(out.find("top-secret-value"), std::string::npos);
}

}  // namespace
