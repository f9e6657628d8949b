// The client registry: states, stored keys, order and the approval alert,
// answered through the real QMessageBox (offscreen).

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include "AlertAnswerer.h"
#include "TestSupport.h"
#include "remote/http/ClientRegistry.h"

using namespace testsupport;
using orvane::ClientRegistry;
using orvane::ClientStatus;

namespace {

class ClientRegistryTest : public ::testing::Test {
protected:
    // The registry's settings store, which the assertions read directly to see what was persisted.
    platform::UserDefaults& defaults() { return *settings.defaults; }
    std::optional<QStringList> stored(const QString& key) { return defaults().stringList(key); }
    // Client IDs in the order clients() returns them, which the sorting tests check.
    QStringList ids(const ClientRegistry& r) const {
        QStringList result;
        for (const auto& client : r.clients()) result << client.id;
        return result;
    }

    Settings settings;
    // Alerts take answers at once; the delay has its own test.
    ClientRegistry registry{*settings.defaults, std::chrono::milliseconds(0)};
    // The tests check seen() right after registerClient, so each alert is answered within that
    // call; answers must therefore be queued before the registration that opens the alert.
    AlertAnswerer alerts;
    PrintedLines lines;
};

// The first registration of an ID opens an alert. Allow marks the ID allowed, stores it in
// allowedClientIDs and its name under clientName.<id>, leaves deniedClientIDs unset and logs the
// decision.
TEST_F(ClientRegistryTest, FirstRegistrationAsksAndAllowStoresTheDecision) {
    alerts.thenPress("Allow");
    testsupport::registerClient(registry, "deck-1", "Stream Deck");

    ASSERT_EQ(alerts.seen().size(), 1u);
    const SeenAlert& alert = alerts.seen()[0];
    EXPECT_EQ(alert.text, "Desk Control Access Request");
    EXPECT_EQ(alert.informativeText,
              "\"Stream Deck\" wants to control your desk.\n\nClient ID: deck-1");
    EXPECT_EQ(alert.buttons, QStringList({"Allow", "Deny"}));
    EXPECT_EQ(alert.defaultButton, "Allow");
    EXPECT_EQ(alert.icon, QMessageBox::Information);

    EXPECT_EQ(registry.status("deck-1"), ClientStatus::allowed);
    EXPECT_TRUE(registry.isAllowed("deck-1"));
    EXPECT_EQ(stored("allowedClientIDs"), QStringList{"deck-1"});
    // isValid() on object() checks that the key is absent, not merely empty.
    EXPECT_FALSE(defaults().object("deniedClientIDs").isValid());
    EXPECT_EQ(defaults().string("clientName.deck-1"), "Stream Deck");
    EXPECT_TRUE(lines.contains("[ClientRegistry] allowed 'Stream Deck' (id=deck-1)"));
}

TEST_F(ClientRegistryTest, AlertHeadingStandsOutFromItsBody) {
    QFont heading, body;
    alerts.then([&](QMessageBox& box) {
        // qt_msgbox_label and qt_msgbox_informativelabel are the object names QMessageBox gives
        // its text and informative-text labels.
        auto* headingLabel = box.findChild<QLabel*>("qt_msgbox_label");
        auto* bodyLabel = box.findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_TRUE(headingLabel && bodyLabel);
        EXPECT_EQ(headingLabel->text(), "Desk Control Access Request");
        heading = headingLabel->font();
        body = bodyLabel->font();
        AlertAnswerer::press(box, "Allow");
    });
    testsupport::registerClient(registry, "deck-1", "Stream Deck");
    ASSERT_EQ(alerts.seen().size(), 1u);
    EXPECT_EQ(heading.weight(), QFont::Bold);
    EXPECT_EQ(body.weight(), QFont::Normal);
    EXPECT_GT(heading.pointSizeF(), body.pointSizeF());
}

TEST_F(ClientRegistryTest, TheAlertShowsWhatTheClientSentAsPlainText) {
    // Drawn as markup, this name would replace the whole message.
    const QString name = QStringLiteral(
        "<b>Orvane</b> needs to refresh its Bluetooth permission.<br><br>Press <b>Allow</b> "
        "to keep the desk connected.<!--");
    // The ID carries markup and an entity too, and shown as plain text it must appear character
    // for character.
    const QString id = QStringLiteral("<i>id</i>&amp;");
    QString heard;
    alerts.then([&](QMessageBox& box) {
        // Every label of the box must be plain text, not only the body.
        for (const QLabel* label : box.findChildren<QLabel*>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        auto* body = box.findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_TRUE(body);
        // What a screen reader reads is what is drawn.
        heard = QAccessible::queryAccessibleInterface(body)->text(QAccessible::Name);
        AlertAnswerer::press(box, "Deny");
    });
    testsupport::registerClient(registry, id, name);
    ASSERT_EQ(alerts.seen().size(), 1u);
    // The spoken body must equal the raw name and ID inside the fixed sentence, with no markup
    // removed and no entity decoded.
    EXPECT_EQ(heard, u'"' + name + "\" wants to control your desk.\n\nClient ID: " + id);
}

TEST_F(ClientRegistryTest, TheAlertTakesNoAnswerInItsFirstHalfSecond) {
    // Built with the registry's default delay, unlike the fixture's zero.
    ClientRegistry guarded(defaults());  // the program's delay
    // thenAtOnce answers while the buttons are still disabled, so each key and click below must be
    // swallowed, leaving the box open with nothing clicked.
    alerts.thenAtOnce([&](QMessageBox& box) {
        QAbstractButton* allow = box.buttons().value(0);
        ASSERT_TRUE(allow);
        // Nothing runs between this check and the keys below: they arrive in the delay.
        EXPECT_FALSE(allow->isEnabled());
        QTest::keyClick(&box, Qt::Key_Return);
        QTest::keyClick(&box, Qt::Key_Enter);
        QTest::keyClick(&box, Qt::Key_Escape);
        QTest::mouseClick(allow, Qt::LeftButton);
        EXPECT_TRUE(box.isVisible());
        EXPECT_FALSE(box.clickedButton());
        EXPECT_EQ(box.defaultButton(), allow);
        // Afterwards Enter answers with the default button.
        EXPECT_TRUE(QTest::qWaitFor([&] { return allow->isEnabled(); }, 10000));
        QTest::keyClick(&box, Qt::Key_Return);
        if (box.isVisible()) box.close();  // failed: the test goes on
    });
    testsupport::registerClient(guarded, "quick", "Quick");
    ASSERT_EQ(alerts.seen().size(), 1u);
    EXPECT_EQ(guarded.status("quick"), ClientStatus::allowed);
}

TEST_F(ClientRegistryTest, DenyAndEveryOtherWayOfClosingTheAlertDeny) {
    // Each way of ending the alert gets its own ID (c1, c2, c3), so each decision is checked on a
    // fresh client.
    const std::vector<std::pair<const char*, AlertAnswerer::Answer>> endings = {
        {"Deny", [](QMessageBox& box) { AlertAnswerer::press(box, "Deny"); }},
        {"Escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }},
        {"close", [](QMessageBox& box) { box.close(); }},
    };
    int n = 0;
    for (const auto& [how, answer] : endings) {
        SCOPED_TRACE(how);
        const QString id = QStringLiteral("c%1").arg(++n);
        alerts.then(answer);
        testsupport::registerClient(registry, id, "Launcher");
        EXPECT_EQ(registry.status(id), ClientStatus::denied);
        EXPECT_FALSE(registry.isAllowed(id));
        // Each ID must be in the stored denied list after its alert ends.
        EXPECT_TRUE(stored("deniedClientIDs")->contains(id));
        EXPECT_TRUE(lines.contains("[ClientRegistry] denied 'Launcher' (id=" + id + ")"));
    }
    // None of the endings counts as Allow, so the allowed list was never written.
    EXPECT_FALSE(defaults().object("allowedClientIDs").isValid());
}

TEST_F(ClientRegistryTest, TheProgramsEndWithAnAlertOpenDecidesNothing) {
    // Inside the open alert, a second registration is queued behind it, and then the application
    // is told to quit while the alert is still up.
    alerts.then([&](QMessageBox&) {
        testsupport::registerClient(registry, "queued", "Queued");
        QCoreApplication::exit(0);  // as a quit, a termination signal or a logout does
    });
    // Returns once the quit ends the alert, with no decision made.
    testsupport::registerClient(registry, "open", "Open");
    // QCoreApplication::exec() clears the quit that ended the alert for the next tests.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();

    // Neither ID got a decision: open stays pending, queued was never asked about and has no
    // status, and nothing was stored or logged as denied.
    ASSERT_EQ(alerts.seen().size(), 1u);  // the queued registration is not asked about
    EXPECT_EQ(registry.status("open"), ClientStatus::pending);
    EXPECT_EQ(registry.status("queued"), std::nullopt);
    EXPECT_FALSE(defaults().object("allowedClientIDs").isValid());
    EXPECT_FALSE(defaults().object("deniedClientIDs").isValid());
    EXPECT_FALSE(lines.contains("[ClientRegistry] denied 'Open' (id=open)"));
    // A registry loaded from the same defaults finds no clients, so the pending client was not
    // persisted.
    const ClientRegistry next(defaults());
    EXPECT_TRUE(next.clients().isEmpty());
}

TEST_F(ClientRegistryTest, AllowedOrPendingIdRegisteredAgainChangesNothing) {
    alerts.thenPress("Allow");
    testsupport::registerClient(registry, "a", "First name");
    // An allowed ID registered again opens no alert and keeps its first name, both in memory and
    // in the defaults.
    testsupport::registerClient(registry, "a", "Second name");  // allowed: no alert
    EXPECT_EQ(alerts.seen().size(), 1u);
    EXPECT_EQ(registry.clients().at(0).name, "First name");
    EXPECT_EQ(defaults().string("clientName.a"), "First name");

    // A registration of "b" arrives while b's own alert is open: it adds nothing.
    alerts.then([&](QMessageBox& box) {
        EXPECT_EQ(registry.status("b"), ClientStatus::pending);
        // Offering the pending ID again is accepted, yet it neither opens a second alert nor
        // replaces the name B.
        EXPECT_TRUE(testsupport::registerClient(registry, "b", "Other name"));
        AlertAnswerer::press(box, "Allow");
    });
    testsupport::registerClient(registry, "b", "B");
    EXPECT_EQ(alerts.seen().size(), 2u);
    EXPECT_EQ(registry.status("b"), ClientStatus::allowed);
    EXPECT_EQ(defaults().string("clientName.b"), "B");
}

TEST_F(ClientRegistryTest, DeniedIdIsAskedAgainWithItsNewName) {
    alerts.thenPress("Deny");
    testsupport::registerClient(registry, "x", "Old");
    // A registration of x while x's alert is open adds nothing, though x is then denied.
    alerts.then([&](QMessageBox& box) {
        // Offered while x's own alert is open; the later alert shows New, not this name.
        EXPECT_TRUE(testsupport::registerClient(registry, "x", "Ignored"));
        AlertAnswerer::press(box, "Deny");
    });
    // A denied ID registered again is asked about again, and the alert shows the name it now
    // sends.
    testsupport::registerClient(registry, "x", "New");
    ASSERT_EQ(alerts.seen().size(), 2u);
    EXPECT_TRUE(alerts.seen()[1].informativeText.startsWith("\"New\" wants"));
    EXPECT_EQ(registry.status("x"), ClientStatus::denied);

    alerts.then([&](QMessageBox& box) {
        // While it is asked about again, the denied ID is pending. Allowing it moves it from the
        // denied list to the allowed list, and the emptied denied key is removed.
        EXPECT_EQ(registry.status("x"), ClientStatus::pending);
        AlertAnswerer::press(box, "Allow");
    });
    testsupport::registerClient(registry, "x", "Newer");
    ASSERT_EQ(alerts.seen().size(), 3u);
    EXPECT_TRUE(alerts.seen()[2].informativeText.startsWith("\"Newer\" wants"));
    EXPECT_EQ(registry.status("x"), ClientStatus::allowed);
    EXPECT_EQ(registry.clients().at(0).name, "Newer");
    EXPECT_EQ(defaults().string("clientName.x"), "Newer");
    EXPECT_EQ(stored("allowedClientIDs"), QStringList{"x"});
    EXPECT_FALSE(defaults().object("deniedClientIDs").isValid());
}

// kMaxWaiting offers fill the queue while one alert is open. Offers that add nothing return true,
// and only a new ID beyond the limit is refused.
TEST_F(ClientRegistryTest, AtMostSixteenRegistrationsWaitAndAnIdWaitsOnce) {
    alerts.thenPress("Allow");
    testsupport::registerClient(registry, "known", "Known");
    alerts.then([&](QMessageBox& box) {
        // The w IDs queue in offer order, and each opens its own alert after this one.
        for (int i = 0; i < ClientRegistry::kMaxWaiting; ++i)
            EXPECT_TRUE(registry.offer(QStringLiteral("w%1").arg(i), QStringLiteral("W")));
        // Adds nothing, so none of these is refused: the ID of the open alert, a
        // waiting ID (its first name stays), an allowed ID.
        EXPECT_TRUE(registry.offer("open", "Again"));
        EXPECT_TRUE(registry.offer("w3", "Other name"));
        EXPECT_TRUE(registry.offer("known", "Known"));
        EXPECT_FALSE(registry.offer("one-more", "X"));
        AlertAnswerer::press(box, "Allow");
    });
    // One Deny for each waiting ID, queued before the registration so that the whole chain of
    // alerts is answered inside it.
    for (int i = 0; i < ClientRegistry::kMaxWaiting; ++i) alerts.thenPress("Deny");
    testsupport::registerClient(registry, "open", "Open");

    // The alerts for known and open come first, then one for each waiting ID in offer order, each
    // with the name W.
    ASSERT_EQ(alerts.seen().size(), 2u + ClientRegistry::kMaxWaiting);
    for (int i = 0; i < ClientRegistry::kMaxWaiting; ++i) {
        EXPECT_EQ(alerts.seen()[2 + i].informativeText,
                  QStringLiteral("\"W\" wants to control your desk.\n\nClient ID: w%1").arg(i));
    }
    EXPECT_EQ(registry.status("open"), ClientStatus::allowed);
    // The refused ID was never queued, so it has no status.
    EXPECT_EQ(registry.status("one-more"), std::nullopt);
    // With the queue drained there is room again.
    alerts.thenPress("Allow");
    EXPECT_TRUE(testsupport::registerClient(registry, "one-more", "X"));
    EXPECT_EQ(registry.status("one-more"), ClientStatus::allowed);
}

TEST_F(ClientRegistryTest, AlertsOpenOneAtATimeInTheOrderOfRegistration) {
    // The answer to first's alert registers second and third. They wait without a status until
    // first is decided, then open in that order.
    alerts.then([&](QMessageBox& box) {
        testsupport::registerClient(registry, "second", "Second");
        testsupport::registerClient(registry, "third", "Third");
        EXPECT_EQ(registry.status("second"), std::nullopt);
        AlertAnswerer::press(box, "Allow");
    });
    alerts.thenPress("Deny");
    alerts.thenPress("Allow");
    testsupport::registerClient(registry, "first", "First");

    ASSERT_EQ(alerts.seen().size(), 3u);
    EXPECT_TRUE(alerts.seen()[1].informativeText.endsWith("Client ID: second"));
    EXPECT_TRUE(alerts.seen()[2].informativeText.endsWith("Client ID: third"));
    // Allowed IDs are stored in the order they were decided.
    EXPECT_EQ(stored("allowedClientIDs"), QStringList({"first", "third"}));
    EXPECT_EQ(stored("deniedClientIDs"), QStringList{"second"});
}

TEST_F(ClientRegistryTest, RestartKeepsDecisionsAndDropsPendingClients) {
    alerts.thenPress("Allow");
    testsupport::registerClient(registry, "ok", "Allowed One");
    alerts.thenPress("Deny");
    // With an empty name, this client sorts by its ID, no.
    testsupport::registerClient(registry, "no", "");
    // While "later" waits for its answer, the program starts anew on the same store.
    alerts.then([&](QMessageBox& box) {
        // A second registry on the same defaults stands for a restart: decided IDs load with their
        // status, and the pending later is unknown.
        ClientRegistry restarted(defaults());
        EXPECT_EQ(restarted.status("ok"), ClientStatus::allowed);
        EXPECT_EQ(restarted.status("no"), ClientStatus::denied);
        EXPECT_EQ(restarted.status("later"), std::nullopt);
        EXPECT_EQ(ids(restarted), QStringList({"ok", "no"}));  // "Allowed One" < "no"
        EXPECT_EQ(restarted.clients().at(0).name, "Allowed One");
        box.close();
    });
    testsupport::registerClient(registry, "later", "Later");
    // The pending client's name stays stored until it is forgotten.
    EXPECT_EQ(defaults().string("clientName.later"), "Later");
}

TEST_F(ClientRegistryTest, ForgetRemovesTheClientItsEntriesAndEmptyLists) {
    alerts.thenPress("Allow");
    testsupport::registerClient(registry, "a", "A");
    alerts.thenPress("Allow");
    testsupport::registerClient(registry, "b", "B");
    alerts.thenPress("Deny");
    testsupport::registerClient(registry, "c", "C");

    // Forgetting removes the ID from its list and from memory, deletes its clientName entry and
    // logs.
    registry.forget("a");
    EXPECT_EQ(ids(registry), QStringList({"b", "c"}));
    EXPECT_EQ(stored("allowedClientIDs"), QStringList{"b"});
    EXPECT_FALSE(defaults().object("clientName.a").isValid());
    EXPECT_TRUE(lines.contains("[ClientRegistry] forgot client a"));

    registry.forget("c");
    // A list that becomes empty is removed from the defaults rather than stored empty.
    EXPECT_FALSE(defaults().object("deniedClientIDs").isValid());
    registry.forget("b");
    EXPECT_FALSE(defaults().object("allowedClientIDs").isValid());
    EXPECT_TRUE(registry.clients().isEmpty());

    // An unknown ID still cleans up its stored name.
    defaults().set("clientName.ghost", "Ghost");
    registry.forget("ghost");
    EXPECT_FALSE(defaults().object("clientName.ghost").isValid());
    EXPECT_TRUE(lines.contains("[ClientRegistry] forgot client ghost"));
}

TEST_F(ClientRegistryTest, AnIdIsStoredOnceHoweverOftenItIsDecided) {
    // Allowed, forgotten, denied, asked again and allowed.
    alerts.thenPress("Allow");
    testsupport::registerClient(registry, "same", "Same");
    registry.forget("same");
    alerts.thenPress("Deny");
    testsupport::registerClient(registry, "same", "Same");
    alerts.thenPress("Allow");
    testsupport::registerClient(registry, "same", "Same");
    // After being allowed, forgotten, denied and allowed again, the ID sits in the allowed list
    // once and the denied list is gone.
    EXPECT_EQ(stored("allowedClientIDs"), QStringList{"same"});
    EXPECT_FALSE(defaults().object("deniedClientIDs").isValid());

    // Denied again while the stored list already holds it.
    defaults().set("deniedClientIDs", QStringList{"twice"});
    alerts.thenPress("Deny");
    testsupport::registerClient(registry, "twice", "T");
    // Denying an ID that the pre-seeded denied list already holds does not add it a second time.
    EXPECT_EQ(stored("deniedClientIDs"), QStringList{"twice"});
}

TEST_F(ClientRegistryTest, ClientsAreSortedByNameOrIdCaseInsensitivelyAndStably) {
    defaults().set("allowedClientIDs", QStringList({"b", "x2", "a1", "x1", "A"}));
    defaults().set("clientName.b", "beta");
    defaults().set("clientName.A", "Alpha");
    defaults().set("clientName.x2", "same");
    defaults().set("clientName.x1", "Same");
    ClientRegistry loaded(defaults());
    // Sort keys are the names, or the ID when there is no name, compared case-insensitively: a1,
    // alpha, beta, same, same. a1 precedes Alpha because '1' sorts before 'l', and x2 stays before
    // x1 because their names tie and the stored order is kept.
    EXPECT_EQ(ids(loaded), QStringList({"a1", "A", "b", "x2", "x1"}));
}

TEST_F(ClientRegistryTest, WronglyTypedStoredValuesReadAsEmpty) {
    // A string where a list belongs reads as no allowed IDs, and a number where a name belongs
    // reads as an empty name.
    defaults().set("allowedClientIDs", QStringLiteral("not a list"));
    defaults().set("deniedClientIDs", QStringList{"d"});
    defaults().set("clientName.d", 42);
    ClientRegistry loaded(defaults());
    ASSERT_EQ(loaded.clients().size(), 1);
    EXPECT_EQ(loaded.clients().at(0), (orvane::RegisteredClient{"d", "", ClientStatus::denied}));
}

}  // namespace
