#include "platform/UserDefaults.h"

#include <pthread.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "platform/Diagnostics.h"
#include "platform/SettingsJson.h"

namespace platform {

// Run at the process's exit: writes every live store and ends its writer.
void finishAllStores();

namespace {

// The file holds the approved client IDs, the HTTP interface's only credential:
// no one but its owner reads it, nor its temporary and moved-aside copies.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

void report(const QString& text) {
    diagnostic(QStringLiteral("UserDefaults"), text);
}

std::optional<QVariant> normalized(const QVariant& value);

std::optional<QVariant> normalizedMap(const QVariantMap& map) {
    QVariantMap result;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const auto value = normalized(it.value());
        if (!value) return std::nullopt;
        result.insert(it.key(), *value);
    }
    return result;
}

std::optional<QVariant> normalizedList(const QVariantList& list) {
    QStringList texts;
    for (const QVariant& element : list) {
        if (element.typeId() != QMetaType::QString) return std::nullopt;
        texts.append(element.toString());
    }
    return texts;
}

// The stored form of a value: one of bool, qint64, double, QString, QStringList,
// QVariantMap; nothing when the value has no such form.
std::optional<QVariant> normalized(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool:
        case QMetaType::QString:
        case QMetaType::QStringList:
            return value;
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
            return QVariant(value.toLongLong());
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            if (value.toULongLong() > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
                return std::nullopt;
            return QVariant(value.toLongLong());
        case QMetaType::Float:
        case QMetaType::Double:
            if (!std::isfinite(value.toDouble())) return std::nullopt;
            return QVariant(value.toDouble());
        case QMetaType::QVariantList:
            return normalizedList(value.toList());
        case QMetaType::QVariantMap:
            return normalizedMap(value.toMap());
        case QMetaType::QVariantHash: {
            const QVariantHash hash = value.toHash();
            QVariantMap map;
            for (auto it = hash.begin(); it != hash.end(); ++it) map.insert(it.key(), it.value());
            return normalizedMap(map);
        }
        default:
            return std::nullopt;
    }
}

bool isNumber(const QVariant& value) {
    return value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Double;
}

// A name next to the damaged file that no earlier run has used.
QString asideName(const QString& filePath) {
    const QString base =
        filePath + QStringLiteral(".damaged-") +
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString candidate = base;
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = base + QStringLiteral("-%1").arg(n);
    return candidate;
}

// The stores alive in the process, so that its end can write them all.
class LiveStores {
public:
    static LiveStores& instance() {
        static LiveStores* const stores = new LiveStores;  // used by the last exit handler
        return *stores;
    }

    void add(UserDefaults* store) {
        std::lock_guard lock(mutex_);
        stores_.insert(store);
        if (!exitHandler_) exitHandler_ = std::atexit(&finishAllStores) == 0;
        // The application's quit comes before the exit, and some programs never exit
        // normally after it.
        QCoreApplication* application = QCoreApplication::instance();
        if (application && hookedApplication_ != application) {
            hookedApplication_ = application;
            QObject::connect(application, &QCoreApplication::aboutToQuit, application, [] {
                instance().forEach([](UserDefaults& each) { each.synchronize(); });
            });
        }
    }

    void remove(UserDefaults* store) {
        std::lock_guard lock(mutex_);
        stores_.erase(store);
    }

    template <class Fn>
    void forEach(Fn fn) {
        std::lock_guard lock(mutex_);
        for (UserDefaults* store : stores_) fn(*store);
    }

private:
    std::mutex mutex_;
    std::set<UserDefaults*> stores_;
    bool exitHandler_ = false;
    QPointer<QCoreApplication> hookedApplication_;
};

}  // namespace

void finishAllStores() {
    LiveStores::instance().forEach([](UserDefaults& store) { store.finish(); });
}

UserDefaults& UserDefaults::standard() {
    // Never destroyed, so that code running late in the exit still finds it; the exit
    // handler has written it, and changes after that are written at once.
    static UserDefaults* const store =
        new UserDefaults(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         QStringLiteral("/Orvane/defaults.json"));
    return *store;
}

UserDefaults::UserDefaults(QString filePath, std::chrono::milliseconds coalescing)
    : filePath_(std::move(filePath)), coalescing_(coalescing) {
    load();
    LiveStores::instance().add(this);
}

UserDefaults::~UserDefaults() {
    LiveStores::instance().remove(this);
    finish();
}

QString UserDefaults::filePath() const {
    return filePath_;
}

void UserDefaults::load() {
    QFile file(filePath_);
    if (!file.exists() && !QFileInfo(filePath_).isSymLink()) return;
    if (!file.open(QIODevice::ReadOnly)) return moveAside(file.errorString());
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError) return moveAside(file.errorString());
    auto result = settingsjson::parse(text);
    if (const QString* error = std::get_if<QString>(&result)) return moveAside(*error);
    values_ = std::get<QVariantMap>(std::move(result));
}

void UserDefaults::moveAside(const QString& cause) {
    const QString aside = asideName(filePath_);
    if (QDir().rename(filePath_, aside)) {
        if (!QFileInfo(aside).isSymLink()) QFile::setPermissions(aside, kOwnerOnly);
        report(QStringLiteral("%1: %2; moved it to %3, starting with empty settings")
                   .arg(filePath_, cause, aside));
        return;
    }
    writable_ = false;
    report(QStringLiteral("%1: %2; it cannot be moved aside, so changes are kept in memory only")
               .arg(filePath_, cause));
}

QVariant UserDefaults::object(const QString& key) const {
    std::lock_guard lock(mutex_);
    return values_.value(key);
}

std::optional<QString> UserDefaults::string(const QString& key) const {
    const QVariant value = object(key);
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

std::optional<QStringList> UserDefaults::stringList(const QString& key) const {
    const QVariant value = object(key);
    if (value.typeId() != QMetaType::QStringList) return std::nullopt;
    return value.toStringList();
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString& key) const {
    const QVariant value = object(key);
    if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return value.toMap();
}

bool UserDefaults::boolValue(const QString& key) const {
    const QVariant value = object(key);
    return value.typeId() == QMetaType::Bool && value.toBool();
}

qint64 UserDefaults::integer(const QString& key) const {
    const QVariant value = object(key);
    return value.typeId() == QMetaType::LongLong ? value.toLongLong() : 0;
}

double UserDefaults::doubleValue(const QString& key) const {
    const QVariant value = object(key);
    return isNumber(value) ? value.toDouble() : 0.0;
}

std::optional<QMap<QString, double>> UserDefaults::numberDictionary(const QString& key) const {
    const auto map = dictionary(key);
    if (!map) return std::nullopt;
    QMap<QString, double> result;
    for (auto it = map->begin(); it != map->end(); ++it) {
        if (!isNumber(it.value())) return std::nullopt;
        result.insert(it.key(), it.value().toDouble());
    }
    return result;
}

std::optional<QMap<QString, QString>> UserDefaults::stringDictionary(const QString& key) const {
    const auto map = dictionary(key);
    if (!map) return std::nullopt;
    QMap<QString, QString> result;
    for (auto it = map->begin(); it != map->end(); ++it) {
        if (it.value().typeId() != QMetaType::QString) return std::nullopt;
        result.insert(it.key(), it.value().toString());
    }
    return result;
}

void UserDefaults::set(const QString& key, const QVariant& value, Persist when) {
    if (!value.isValid()) return remove(key);
    const auto stored = normalized(value);
    if (!stored) {
        report(QStringLiteral("set \"%1\": a value of type %2 cannot be stored")
                   .arg(key, QString::fromUtf8(value.typeName())));
        return;
    }
    std::unique_lock lock(mutex_);
    // The desk reports its unchanged height after every keepalive: a value the
    // store already holds leaves the file, and the writer thread, alone.
    const auto held = values_.constFind(key);
    if (held != values_.cend() && held->typeId() == stored->typeId() && *held == *stored) return;
    values_.insert(key, *stored);
    changed(lock, when);
}

void UserDefaults::remove(const QString& key) {
    std::unique_lock lock(mutex_);
    if (values_.remove(key) == 0) return;
    changed(lock, Persist::promptly);
}

void UserDefaults::synchronize() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = changes_;
    if (saved_ >= target) return;
    if (finished_) return writeNow(lock);
    due_ = Clock::now();
    wake_.notify_one();
    written_.wait(lock, [&] { return saved_ >= target; });
}

void UserDefaults::changed(std::unique_lock<std::mutex>& lock, Persist when) {
    ++changes_;
    if (finished_) return writeNow(lock);  // the process is ending: no thread to wait for
    const Clock::time_point due =
        Clock::now() + (when == Persist::promptly ? std::chrono::milliseconds(0) : coalescing_);
    if (!due_ || due < *due_) {
        due_ = due;
        wake_.notify_one();
    }
    if (!writer_.joinable() && !finishing_) writer_ = std::thread([this] { runWriter(); });
}

void UserDefaults::runWriter() {
    pthread_setname_np(pthread_self(), "defaults-writer");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (due_ && saved_ >= changes_) due_.reset();  // a synchronize() that came too late
        if (due_ && (finishing_ || Clock::now() >= *due_)) {
            writeNow(lock);
            continue;
        }
        if (finishing_) return;
        if (due_)
            wake_.wait_until(lock, *due_);
        else
            wake_.wait(lock);
    }
}

// One write at a time, each of a snapshot taken after the one before has ended, so the
// file always ends with the newest values.
void UserDefaults::writeNow(std::unique_lock<std::mutex>& lock) {
    written_.wait(lock, [this] { return !writing_; });
    if (saved_ >= changes_) return;
    const QVariantMap snapshot = values_;
    const std::uint64_t included = changes_;
    due_.reset();
    writing_ = true;
    lock.unlock();
    persist(snapshot);
    lock.lock();
    writing_ = false;
    saved_ = std::max(saved_, included);
    written_.notify_all();
}

void UserDefaults::finish() {
    std::unique_lock lock(mutex_);
    if (finished_ || finishing_) return;
    finishing_ = true;
    wake_.notify_one();
    std::thread writer = std::move(writer_);
    lock.unlock();
    if (writer.joinable()) writer.join();
    lock.lock();
    finished_ = true;
    writeNow(lock);  // a change that came after the writer's last look
}

void UserDefaults::persist(const QVariantMap& values) {
    if (!writable_) return;
    const QFileInfo info(filePath_);
    if (!QDir().mkpath(info.absolutePath())) {
        report(QStringLiteral("%1: cannot create the folder").arg(filePath_));
        return;
    }
    QSaveFile file(filePath_);
    // The temporary file becomes the settings file, so its mode is the file's: set
    // before anything is written, and also where an older file was wider.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kOwnerOnly) ||
        file.write(settingsjson::serialize(values)) < 0 || !file.commit())
        report(QStringLiteral("%1: cannot save: %2").arg(filePath_, file.errorString()));
}

}  // namespace platform
