#pragma once
// The application's settings store: typed values under text keys, kept in one
// JSON file under the XDG config directory, written atomically.
//
// A change is in memory at once; the file is written later by a thread of the
// store, so callers (the main thread) never wait for the disk. A change the user
// made goes to the file promptly; a change that happens many times a second (the
// desk's height) may be held up to a second and coalesced with the ones after it.
// Before the process ends every change reaches the file: when the application
// quits, at a normal exit (return from main, exit()) and when a store is
// destroyed; synchronize() does it on request. A crash can cost the changes of
// its last second, never the file, which is replaced only by a complete one.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

class UserDefaults {
public:
    // When a change has to be in the file.
    enum class Persist {
        promptly,   // as soon as the store's thread gets to it
        coalesced,  // within the coalescing delay (frequent measurements)
    };

    // The application's own store, "<XDG config dir>/Orvane/defaults.json"
    // (created on first use, never destroyed).
    static UserDefaults& standard();

    // A store backed by the given file; a missing file reads as empty. A damaged
    // file is moved aside (a diagnostic line says where) and reads as empty.
    // Coalesced changes reach the file at most `coalescing` after the first of them.
    explicit UserDefaults(QString filePath,
                          std::chrono::milliseconds coalescing = std::chrono::seconds(1));
    // Writes what has not been written yet.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The raw value: bool, qint64, double, QString, QStringList or QVariantMap
    // (whose values are again such values); an invalid QVariant when absent.
    QVariant object(const QString& key) const;

    // Typed reads. A value of another type reads as absent (nullopt); the plain
    // forms give false / 0 / 0.0 when absent, as the callers expect. Integers
    // read as doubles too; doubles never read as integers.
    std::optional<QString> string(const QString& key) const;
    std::optional<QStringList> stringList(const QString& key) const;
    std::optional<QVariantMap> dictionary(const QString& key) const;
    bool boolValue(const QString& key) const;
    qint64 integer(const QString& key) const;
    double doubleValue(const QString& key) const;

    // A dictionary read with one value type: absent unless it is a dictionary and
    // every value is a number (integer or double; not bool), or every value text.
    std::optional<QMap<QString, double>> numberDictionary(const QString& key) const;
    std::optional<QMap<QString, QString>> stringDictionary(const QString& key) const;

    // Stores the value and has it written to the file. Accepted: bool, any
    // integer type that fits qint64, finite float/double, QString, QStringList (or a
    // QVariantList of texts), QVariantMap/QVariantHash of such values. An invalid
    // QVariant removes the key; anything else is refused with a diagnostic line.
    void set(const QString& key, const QVariant& value, Persist when = Persist::promptly);
    void remove(const QString& key);

    // Returns once every change made before the call is in the file (or its write
    // has failed with a diagnostic line).
    void synchronize();

    QString filePath() const;

private:
    using Clock = std::chrono::steady_clock;

    void load();
    void moveAside(const QString& cause);
    // With mutex_ held: counts a change and arranges its write.
    void changed(std::unique_lock<std::mutex>& lock, Persist when);
    // With mutex_ held: writes the current values, releasing the lock meanwhile.
    void writeNow(std::unique_lock<std::mutex>& lock);
    void persist(const QVariantMap& values);
    void runWriter();
    // Writes what is left and ends the writer; later changes are written at once,
    // on the caller's thread. Called at the end of the process and by the destructor.
    void finish();
    friend void finishAllStores();

    const QString filePath_;
    const std::chrono::milliseconds coalescing_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the writer: a change, a deadline moved, the end
    std::condition_variable written_;  // synchronize(): a write has ended
    QVariantMap values_;
    std::uint64_t changes_ = 0;             // changes made so far
    std::uint64_t saved_ = 0;               // changes the last finished write included
    std::optional<Clock::time_point> due_;  // when the pending changes must be written
    bool writing_ = false;
    bool finishing_ = false;
    bool finished_ = false;
    std::thread writer_;  // started by the first change
    // False when a damaged file could not be moved aside: it is never overwritten.
    bool writable_ = true;
};

}  // namespace platform
