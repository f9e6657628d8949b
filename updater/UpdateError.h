#pragma once
// The one error type of the update framework: a text that says what failed,
// context first and the innermost cause last, joined by ": ".

#include <QByteArray>
#include <QString>
#include <exception>

namespace updater {

class UpdateError : public std::exception {
public:
    explicit UpdateError(QString text) : text_(std::move(text)), utf8_(text_.toUtf8()) {}
    const QString& text() const { return text_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString text_;
    QByteArray utf8_;
};

}  // namespace updater
