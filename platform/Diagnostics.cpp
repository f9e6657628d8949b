#include "Diagnostics.h"

#include <cstdio>
#include <mutex>

namespace platform {

void diagnostic(const QString& component, const QString& text) {
    static std::mutex mutex;
    const QByteArray line = ('[' + component + "] " + text + '\n').toUtf8();
    std::lock_guard lock(mutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

}  // namespace platform
