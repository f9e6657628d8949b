#pragma once
// One running copy of the application per user: a lock file named after the
// application's identifier in the XDG runtime directory, holding the owner's pid
// (QLockFile). A lock whose owner is gone (a crash, kill -9) is stale and is
// taken over; only a running owner keeps another copy from starting.

#include <QLockFile>
#include <QString>
#include <optional>

namespace platform {

class SingleInstance {
public:
    // "<XDG runtime dir>/<identifier>.lock"; nothing is taken yet.
    explicit SingleInstance(const QString& identifier);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock for this process and gives nothing, or gives the pid of the
    // running process that holds it. A lock file that cannot be used at all (no
    // runtime directory, no permission) is reported in a diagnostic line and does
    // not keep this copy from running. The lock is released when this object goes.
    std::optional<qint64> otherInstance();

private:
    QString path_;
    QLockFile lock_;
};

}  // namespace platform
