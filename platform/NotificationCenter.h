#pragma once
// Process-wide named notifications, posted and delivered on the main thread.

#include <QMutex>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

class NotificationCenter : public QObject {
    Q_OBJECT
public:
    // The one centre; it lives in the application's main thread.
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
    // Delivers to every current observer of name, synchronously when called on the
    // main thread; from any other thread the delivery is queued to the main thread.
    // An observer removed during a delivery is not called after its removal; one
    // added during a delivery is called from the next post on.
    void post(const QString& name);

private:
    NotificationCenter();
    ~NotificationCenter() override;

    struct Observer {
        quint64 id;
        QString name;
        std::shared_ptr<const std::function<void()>> handler;
    };

    void deliver(const QString& name);
    bool isRegistered(quint64 id) const;
    void removeObserver(quint64 id);

    mutable QMutex mutex_;
    std::vector<Observer> observers_;
    quint64 nextId_ = 1;
};

}  // namespace platform
