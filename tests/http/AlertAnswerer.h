#pragma once
// Answers the client registry's approval alerts the way a user would: it watches
// for the open modal QMessageBox and hands each one, in the order they open, to
// the next of its answers (which usually presses a button) once the alert takes
// answers (its buttons are enabled), or, for thenAtOnce, as soon as it is shown.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <functional>

#include "remote/http/ClientRegistry.h"

namespace testsupport {

// A registration as the HTTP route makes it: queued, then asked about (the alert
// opens here unless one is open already). False when the queue was full.
inline bool registerClient(orvane::ClientRegistry& registry, const QString& id,
                           const QString& name) {
    const bool accepted = registry.offer(id, name);
    registry.askWaiting();
    return accepted;
}

struct SeenAlert {
    QString text;
    QString informativeText;
    QStringList buttons;
    QString defaultButton;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

class AlertAnswerer {
public:
    using Answer = std::function<void(QMessageBox&)>;

    AlertAnswerer() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }

    void then(Answer answer) { answers_.push_back({std::move(answer), false}); }
    void thenAtOnce(Answer answer) { answers_.push_back({std::move(answer), true}); }
    void thenPress(const QString& button) {
        then([button](QMessageBox& box) { press(box, button); });
    }

    static void press(QMessageBox& box, const QString& button) {
        for (QAbstractButton* candidate : box.buttons())
            if (candidate->text() == button) return candidate->click();
        ADD_FAILURE() << "the alert has no button " << button.toStdString();
        box.reject();
    }

    const std::vector<SeenAlert>& seen() const { return seen_; }
    bool allAnswered() const { return answers_.empty(); }

private:
    struct Pending {
        Answer answer;
        bool atOnce = false;
    };

    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || answers_.empty()) return;
        const QList<QAbstractButton*> buttons = box->buttons();
        const bool takesAnswers = std::all_of(buttons.begin(), buttons.end(),
                                              [](QAbstractButton* b) { return b->isEnabled(); });
        if (!takesAnswers && !answers_.front().atOnce) return;
        SeenAlert alert{box->text(), box->informativeText(), {}, {}, box->icon()};
        for (QAbstractButton* button : box->buttons()) alert.buttons << button->text();
        if (box->defaultButton()) alert.defaultButton = box->defaultButton()->text();
        seen_.push_back(alert);
        Answer answer = std::move(answers_.front().answer);
        answers_.pop_front();
        answer(*box);
    }

    QTimer timer_;
    std::deque<Pending> answers_;
    std::vector<SeenAlert> seen_;
};

}  // namespace testsupport
