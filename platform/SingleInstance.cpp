#include "platform/SingleInstance.h"

#include <QDir>
#include <QStandardPaths>
#include <QThread>

#include "platform/Diagnostics.h"

namespace platform {

namespace {

QString lockPath(const QString& identifier) {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .filePath(identifier + QStringLiteral(".lock"));
}

}  // namespace

SingleInstance::SingleInstance(const QString& identifier)
    : path_(lockPath(identifier)), lock_(path_) {
    // Staleness by age would let a second copy start beside a long-running first
    // one; the owner's pid alone decides.
    lock_.setStaleLockTime(0);
}

std::optional<qint64> SingleInstance::otherInstance() {
    // A lock file that is being written (or removed) by its owner just now has no
    // readable pid yet: look again a few times before settling.
    constexpr int kAttempts = 20;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (lock_.tryLock(0)) return std::nullopt;
        if (lock_.error() != QLockFile::LockFailedError) {
            diagnostic(QStringLiteral("SingleInstance"),
                       QStringLiteral("cannot use the lock file ") + path_ +
                           QStringLiteral(" — running without the single-instance check"));
            return std::nullopt;
        }
        qint64 pid = 0;
        QString host;
        QString application;
        if (lock_.getLockInfo(&pid, &host, &application) && pid > 0) return pid;
        QThread::msleep(10);
    }
    return 0;
}

}  // namespace platform
