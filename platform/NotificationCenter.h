#pragma once
// Process-wide named notifications, posted and delivered on the main thread.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace platform {

class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static NotificationCenter& shared();

    // Keeps the observer registered while it lives; destroying it removes the observer.
    class Observation {
    public:
        Observation() = default;
        Observation(Observation&& other) noexcept;
        Observation& operator=(Observation&& other) noexcept;
        ~Observation();
        void reset();
        explicit operator bool() const { return id_ != 0; }

    private:
        friend class NotificationCenter;
        explicit Observation(quint64 id) : id_(id) {}
        quint64 id_ = 0;
    };

    // Calls handler on the main thread for every later post of name.
    [[nodiscard]] Observation observe(const QString& name, std::function<void()> handler);
    // Delivers to every current observer of name, synchronously on the main thread.
    void post(const QString& name);
};

}  // namespace platform
