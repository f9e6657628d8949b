#include "platform/Diagnostics.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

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

// The lines a thread's batch holds. Read and written under the output mutex
// only, so that the exit can write every thread's held lines.
struct Held {
    std::string bytes;
};

// Every thread's held lines, for the exit; under the output mutex.
std::unordered_set<Held*>& allHeld() {
    static auto* const held = new std::unordered_set<Held*>;  // used up to the very end
    return *held;
}

// From the exit on, lines are written at once: no thread's batch outlives it.
bool exiting = false;

thread_local Held* threadHeld = nullptr;

void write(std::string& bytes) {
    if (bytes.empty()) return;
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    bytes.clear();
}

void writeAllHeld() {
    std::lock_guard lock(outputMutex());
    for (Held* held : allHeld()) write(held->bytes);
    exiting = true;
}

void flushAtExit() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(writeAllHeld); });
}

}  // namespace

QString escapedControlCharacters(const QString& text) {
    const auto isControl = [](QChar c) { return c.category() == QChar::Other_Control; };
    if (std::none_of(text.begin(), text.end(), isControl)) return text;
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (!isControl(c)) {
            escaped += c;
        } else if (c == u'\n') {
            escaped += QStringLiteral("\\n");
        } else if (c == u'\r') {
            escaped += QStringLiteral("\\r");
        } else if (c == u'\t') {
            escaped += QStringLiteral("\\t");
        } else {
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

// Texts from outside (request lines, client names, library messages) reach this
// unchecked: escaped here, none of them can end a line and print one of its own.
void diagnostic(const QString& component, const QString& text) {
    const QString line = escapedControlCharacters(u'[' + component + QStringLiteral("] ") + text);
    const QByteArray bytes = (line + u'\n').toUtf8();
    std::lock_guard lock(outputMutex());
    if (threadHeld && !exiting) {
        threadHeld->bytes.append(bytes.constData(), size_t(bytes.size()));
    } else {
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fflush(stdout);
    }
    if (observerSlot()) observerSlot()(line);
}

DiagnosticBatch::DiagnosticBatch() : outermost_(threadHeld == nullptr) {
    if (!outermost_) return;
    flushAtExit();
    auto* held = new Held;
    std::lock_guard lock(outputMutex());
    allHeld().insert(held);
    threadHeld = held;
}

DiagnosticBatch::~DiagnosticBatch() {
    if (!outermost_) return;
    std::lock_guard lock(outputMutex());
    write(threadHeld->bytes);
    allHeld().erase(threadHeld);
    delete threadHeld;
    threadHeld = nullptr;
}

void DiagnosticBatch::flush() {
    if (!threadHeld) return;
    std::lock_guard lock(outputMutex());
    write(threadHeld->bytes);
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
