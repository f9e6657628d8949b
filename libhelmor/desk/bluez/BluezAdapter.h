#pragma once
// The direct Bluetooth LE transport over BlueZ. The adapter keeps no state of
// its own: everything shared lives in the BluezManager, everything about one
// desk in its BluezConnection.

#include <memory>
#include <string>

#include "desk/Transport.h"
#include "desk/bluez/BluezManager.h"

namespace helmor::bluez {

class BluezAdapter : public Adapter {
public:
    Result<Connected> connect(const std::string& address, Duration timeout) override;
    Error scan(Duration duration, const ScanCallback& found) override;
};

// What became of one WriteValue.
struct WriteOutcome {
    enum Kind { accepted, failed, noAnswer, characteristicGone } kind;
    Error error;  // why, when failed
};

class BluezConnection : public Connection {
public:
    BluezConnection(BluezManager& manager, std::string devicePath);
    ~BluezConnection() override;

    // Walks the desk's GATT objects and reads its identity.
    Error discoverAll();
    const Info& info() const { return info_; }

    Error writeCommand(const Bytes& frame) override;
    Error enableNotifications(NotifyCallback callback) override;
    Error disconnect() override;

private:
    void discoverDeskService(const GattService& service);
    void discoverDeviceInformation(const GattService& service);
    std::string readString(const std::string& charPath);
    static BluezManager::ArgWriter writeArgs(const Bytes& frame);
    WriteOutcome writeOnce(const Bytes& frame, Clock::time_point deadline);

    BluezManager& manager_;
    const std::string devicePath_;
    std::string cmdChar_, respChar_;
    bool haveCmd_ = false, haveResp_ = false;
    std::shared_ptr<NotifySink> sink_ = std::make_shared<NotifySink>();
    Info info_;
};

}  // namespace helmor::bluez
