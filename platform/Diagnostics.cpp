#include "platform/Diagnostics.h"

#include <charconv>
#include <cstdio>
#include <mutex>

namespace platform {

namespace {

std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(const QString&)>& observerSlot() {
    static std::function<void(const QString&)> observer;
    return observer;
}

}  // namespace

void diagnostic(const QString& component, const QString& text) {
    const QString line = u'[' + component + QStringLiteral("] ") + text;
    const QByteArray bytes = (line + u'\n').toUtf8();
    std::lock_guard lock(outputMutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    if (observerSlot()) observerSlot()(line);
}

QString formatDouble(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return QStringLiteral("nan");
    QString text = QString::fromLatin1(buffer, int(end - buffer));
    const bool plainInteger = !text.contains(u'.') && !text.contains(u'e') &&
                              !text.contains(u'n') && !text.contains(u'i');
    if (plainInteger) text += QStringLiteral(".0");
    return text;
}

DiagnosticObserver::DiagnosticObserver(std::function<void(const QString&)> observer) {
    std::lock_guard lock(outputMutex());
    observerSlot() = std::move(observer);
}

DiagnosticObserver::~DiagnosticObserver() {
    std::lock_guard lock(outputMutex());
    observerSlot() = nullptr;
}

}  // namespace platform
