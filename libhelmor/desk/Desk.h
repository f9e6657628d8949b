#pragma once
// The in-memory model of one connected desk: identity, cached reports,
// listener lists and the blocking operations that move it and wait.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "desk/Transport.h"
#include "internal/Errors.h"

namespace helmor {

// A height in millimetres; its text is "%.1f mm".
struct Height {
    double mm = 0;
    std::string text() const;
};

struct SitStandTime {
    std::uint8_t standH = 0, standM = 0, standS = 0;
    std::uint8_t sitH = 0, sitM = 0, sitS = 0;
    long long standSeconds() const { return standH * 3600LL + standM * 60LL + standS; }
    long long sitSeconds() const { return sitH * 3600LL + sitM * 60LL + sitS; }
};

using HeightCallback = std::function<void(Height)>;
using SitStandCallback = std::function<void(SitStandTime)>;
using RemoveFunction = std::function<void()>;

class Desk {
    struct Token {
        explicit Token() = default;
    };

public:
    // Connects through the adapter, enables notifications (a failure there is
    // kept for the time-out texts) and warms the height cache.
    static Result<std::shared_ptr<Desk>> connectWith(Adapter& adapter, const std::string& address,
                                                     Duration timeout);
    explicit Desk(Token);
    ~Desk();
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    const Info& info() const { return info_; }
    const std::string& address() const { return address_; }

    // Commands: one frame each (Wake: three, 100 ms apart).
    Error moveUp();
    Error moveDown();
    Error stop();
    Error requestHeightLimits();
    Error requestSitStandTime();
    Error moveToHeight(double millimetres);
    Error goPreset(long long preset);
    Error wake();

    // The cached height and whether any report arrived since connect.
    std::pair<Height, bool> lastKnownHeight() const;
    // The remove function takes out exactly this callback; calling it again does nothing.
    RemoveFunction addHeightListener(HeightCallback callback);
    RemoveFunction addSitStandListener(SitStandCallback callback);
    Error disconnect();

    // Blocking operations.
    Result<Height> currentHeight(Duration timeout);
    Error waitForHeight(std::stop_token cancel, Height target, Height tolerance, Duration timeout,
                        const HeightCallback& progress);
    Error waitForPreset(std::stop_token cancel, long long preset, Duration timeout, Duration settle,
                        const HeightCallback& progress);
    Result<SitStandTime> fetchSitStandTime(Duration timeout);

    // The desk's FE62 handler; public so benchmarks can drive it directly.
    void handleNotification(const Bytes& value);

private:
    // The caches and listener lists. The transport's notification callback
    // holds them too, so a report still in delivery never outlives them.
    struct Reports;

    Error write(std::uint8_t opcode);
    Error heightTimeoutError(const std::string& what, Duration timeout) const;

    Info info_;
    std::string address_;
    std::unique_ptr<Connection> conn_;
    Error notifyErr_;
    std::shared_ptr<Reports> reports_;
};

}  // namespace helmor
