/*
 * Prints diagnostic lines to standard output under one process-wide mutex and formats doubles for
 * them. A test observer is set and cleared under the same mutex.
 */
#include "Diagnostics.h"

#include <charconv>
#include <cstdio>
#include <mutex>

namespace orvane {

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

void printLine(const QString& line) {
    const QByteArray bytes = line.toUtf8();
    // Encoding happens before the lock is taken, so the critical section covers only the write and
    // the flush.
    std::lock_guard lock(outputMutex());
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // The observer runs with the mutex still held, so an observer that calls printLine would lock
    // it a second time.
    if (observerSlot()) observerSlot()(line);
}

QString formatDouble(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // When to_chars fails, the result is "nan".
    if (ec != std::errc()) return QStringLiteral("nan");
    QString text = QString::fromLatin1(buffer, int(end - buffer));
    // 'n' and 'i' catch nan and inf; 'e' keeps 1e+20 unchanged. -5 becomes "-5.0".
    const bool plainInteger = !text.contains(u'.') && !text.contains(u'e') &&
                              !text.contains(u'n') && !text.contains(u'i');
    if (plainInteger) text += QStringLiteral(".0");
    return text;
}

DiagnosticsObserver::DiagnosticsObserver(std::function<void(const QString&)> observer) {
    std::lock_guard lock(outputMutex());
    observerSlot() = std::move(observer);
}

DiagnosticsObserver::~DiagnosticsObserver() {
    std::lock_guard lock(outputMutex());
    observerSlot() = nullptr;
}

}  // namespace orvane
