#pragma once
// The _hap._tcp announcement through the Avahi daemon, on Avahi's own poll
// thread. It waits for a daemon that is not (yet) running and announces again
// after the daemon restarts; a name already taken on the network is replaced
// by Avahi's alternative ("Orvane #2"). Without a system bus at all it
// announces nothing (one diagnostic line) and the server serves unannounced.

#include <cstdint>
#include <memory>
#include <string>

namespace hap::detail {

struct Announcement {
    std::string name;
    std::uint16_t port = 0;
    std::uint32_t configNumber = 1;
    std::string deviceId;
    std::string model;
    bool paired = false;
    int category = 2;  // bridge
};

class Announcer {
public:
    static std::unique_ptr<Announcer> start(const Announcement& announcement, std::string& error);
    ~Announcer();
    void update(const Announcement& announcement);

    struct Impl;

private:
    explicit Announcer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace hap::detail
