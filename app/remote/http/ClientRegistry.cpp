#include "remote/http/ClientRegistry.h"

#include <QCollator>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

#include "platform/Diagnostics.h"
#include "platform/UserDefaults.h"

namespace orvane {

namespace {

const QString kAllowedKey = QStringLiteral("allowedClientIDs");
const QString kDeniedKey = QStringLiteral("deniedClientIDs");

void log(const QString& text) {
    platform::diagnostic(QStringLiteral("ClientRegistry"), text);
}

// Outside macOS a message box draws its text like its informative text; an alert's
// message is its heading, so it gets a heading's weight and size.
void makeHeading(QMessageBox& alert) {
    auto* heading = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!heading) return;
    QFont font = heading->font();
    font.setWeight(QFont::Bold);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    heading->setFont(font);
}

// The informative text holds the client's name and ID: markup in them must not
// be drawn, nor replace the text around them.
void showAsPlainText(QMessageBox& alert) {
    alert.setTextFormat(Qt::PlainText);
    for (QLabel* label : alert.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

void setButtonsEnabled(QMessageBox& alert, bool enabled) {
    for (QAbstractButton* button : alert.buttons()) button->setEnabled(enabled);
}

}  // namespace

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
    static auto* instance = new ClientRegistry(platform::UserDefaults::standard());  // lives for
                                                                                     // the process
    return *instance;
}

ClientRegistry::ClientRegistry(platform::UserDefaults& defaults,
                               std::chrono::milliseconds answerDelay, QObject* parent)
    : QObject(parent), defaults_(defaults), answerDelay_(answerDelay) {
    const auto load = [this](const QString& key, ClientStatus status) {
        for (const QString& id : defaults_.stringList(key).value_or(QStringList()))
            clients_.append(RegisteredClient{id, storedName(id).value_or(QString()), status});
    };
    load(kAllowedKey, ClientStatus::allowed);
    load(kDeniedKey, ClientStatus::denied);
    sort();
}

bool ClientRegistry::offer(const QString& id, const QString& name) {
    const std::optional<RegisteredClient> existing = client(id);
    if (existing && existing->status != ClientStatus::denied) return true;
    const auto sameID = [&id](const Registration& waiting) { return waiting.id == id; };
    if (std::any_of(waiting_.begin(), waiting_.end(), sameID)) return true;
    if (qsizetype(waiting_.size()) >= kMaxWaiting) return false;
    waiting_.push_back(Registration{id, name});
    return true;
}

void ClientRegistry::askWaiting() {
    // The registration that opened the alert handles the others when their turn comes.
    while (!alertOpen_ && !waiting_.empty() && !ended_) {
        const Registration next = waiting_.front();
        waiting_.pop_front();
        handleRegistration(next);
    }
}

void ClientRegistry::handleRegistration(const Registration& registration) {
    const std::optional<RegisteredClient> existing = client(registration.id);
    if (existing && existing->status != ClientStatus::denied) return;
    upsert(RegisteredClient{registration.id, registration.name, ClientStatus::pending});
    rememberName(registration.name, registration.id);
    showAlert(registration.id, registration.name);
}

void ClientRegistry::showAlert(const QString& id, const QString& name) {
    QMessageBox alert(QMessageBox::Information, QString(),
                      QStringLiteral("Desk Control Access Request"));
    alert.setInformativeText(u'"' + name + QStringLiteral("\" wants to control your desk.\n\n") +
                             QStringLiteral("Client ID: ") + id);
    showAsPlainText(alert);
    QPushButton* allow = alert.addButton(QStringLiteral("Allow"), QMessageBox::AcceptRole);
    alert.addButton(QStringLiteral("Deny"), QMessageBox::RejectRole);
    alert.setDefaultButton(allow);
    makeHeading(alert);
    // Disabled buttons ignore clicks, and Enter and Escape, which press the default
    // and the escape button, as well; so do keys that were typed for another window
    // and arrive once the alert has taken the focus.
    setButtonsEnabled(alert, false);
    // The program comes to the front with its question; the delay is counted from
    // there, inside the alert's event loop.
    QTimer::singleShot(0, &alert, [&alert, delay = answerDelay_] {
        alert.raise();
        alert.activateWindow();
        QTimer::singleShot(delay, &alert, [&alert] { setButtonsEnabled(alert, true); });
    });

    alertOpen_ = true;
    alert.exec();
    alertOpen_ = false;

    // Escape and the close button answer "Deny"; an alert that ends with no button
    // at all was ended by the program's end (quit, a termination signal, logout),
    // which ends every event loop. The user decided nothing: the client stays
    // pending, which is never stored, and the registrations behind it wait unasked.
    if (!alert.clickedButton()) {
        ended_ = true;
        log(QStringLiteral("left '") + name + QStringLiteral("' (id=") + id +
            QStringLiteral(") pending: the program is ending"));
        return;
    }
    if (alert.clickedButton() == allow) {
        upsert(RegisteredClient{id, name, ClientStatus::allowed});
        appendPersisted(id, kAllowedKey);
        removePersisted(id, kDeniedKey);
        log(QStringLiteral("allowed '") + name + QStringLiteral("' (id=") + id + u')');
    } else {
        upsert(RegisteredClient{id, name, ClientStatus::denied});
        appendPersisted(id, kDeniedKey);
        removePersisted(id, kAllowedKey);
        log(QStringLiteral("denied '") + name + QStringLiteral("' (id=") + id + u')');
    }
}

std::optional<ClientStatus> ClientRegistry::status(const QString& id) const {
    const std::optional<RegisteredClient> found = client(id);
    if (!found) return std::nullopt;
    return found->status;
}

bool ClientRegistry::isAllowed(const QString& id) const {
    return status(id) == ClientStatus::allowed;
}

void ClientRegistry::forget(const QString& id) {
    clients_.removeIf([&id](const RegisteredClient& client) { return client.id == id; });
    emit clientsChanged();
    removePersisted(id, kAllowedKey);
    removePersisted(id, kDeniedKey);
    defaults_.remove(nameKey(id));
    log(QStringLiteral("forgot client ") + id);
}

std::optional<RegisteredClient> ClientRegistry::client(const QString& id) const {
    for (const RegisteredClient& client : clients_)
        if (client.id == id) return client;
    return std::nullopt;
}

void ClientRegistry::upsert(const RegisteredClient& client) {
    const auto found =
        std::find_if(clients_.begin(), clients_.end(),
                     [&client](const RegisteredClient& c) { return c.id == client.id; });
    if (found != clients_.end())
        *found = client;
    else
        clients_.append(client);
    sort();
}

void ClientRegistry::rememberName(const QString& name, const QString& id) {
    defaults_.set(nameKey(id), name);
}

std::optional<QString> ClientRegistry::storedName(const QString& id) const {
    return defaults_.string(nameKey(id));
}

QString ClientRegistry::nameKey(const QString& id) {
    return QStringLiteral("clientName.") + id;
}

void ClientRegistry::appendPersisted(const QString& id, const QString& key) {
    QStringList ids = defaults_.stringList(key).value_or(QStringList());
    if (!ids.contains(id)) ids.append(id);
    defaults_.set(key, ids);
}

void ClientRegistry::removePersisted(const QString& id, const QString& key) {
    QStringList ids = defaults_.stringList(key).value_or(QStringList());
    ids.removeAll(id);
    if (ids.isEmpty())
        defaults_.remove(key);
    else
        defaults_.set(key, ids);
}

void ClientRegistry::sort() {
    QCollator collator;  // the user's current locale
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    const auto key = [](const RegisteredClient& client) {
        return client.name.isEmpty() ? client.id : client.name;
    };
    std::stable_sort(clients_.begin(), clients_.end(),
                     [&](const RegisteredClient& a, const RegisteredClient& b) {
                         return collator.compare(key(a), key(b)) < 0;
                     });
    emit clientsChanged();
}

}  // namespace orvane
