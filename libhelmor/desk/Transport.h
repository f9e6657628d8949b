#pragma once
// The two interfaces every transport implements: an Adapter that scans and
// connects, and the Connection it returns for one desk.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/Errors.h"

namespace helmor {

// The desk's GATT roles, full 128-bit lower-case form.
namespace uuid {
inline constexpr const char* kDeskService = "0000fe60-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kCommand = "0000fe61-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kResponse = "0000fe62-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kName = "0000fe63-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kDeviceInformation = "0000180a-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kManufacturer = "00002a29-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kModel = "00002a24-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kSerial = "00002a25-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kFirmwareRev = "00002a26-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kHardwareRev = "00002a27-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kSoftwareRev = "00002a28-0000-1000-8000-00805f9b34fb";
}  // namespace uuid

// The desk's identity; each text is empty when it could not be read.
struct Info {
    std::string model;         // 2A24
    std::string manufacturer;  // 2A29
    std::string serial;        // 2A25
    std::string firmwareRev;   // 2A26
    std::string hardwareRev;   // 2A27
    std::string softwareRev;   // 2A28
    std::string deviceName;    // FE63
};

using NotifyCallback = std::function<void(const Bytes& value)>;
using ScanCallback =
    std::function<void(const std::string& address, const std::string& name, std::int16_t rssi)>;

class Connection {
public:
    virtual ~Connection() = default;
    // Writes one frame to FE61 without waiting for the desk.
    virtual Error writeCommand(const Bytes& frame) = 0;
    // From now on hands every FE62 value to the callback, on the transport's delivery thread.
    virtual Error enableNotifications(NotifyCallback callback) = 0;
    virtual Error disconnect() = 0;
};

struct Connected {
    std::unique_ptr<Connection> connection;
    Info info;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual Result<Connected> connect(const std::string& address, Duration timeout) = 0;
    // Blocks for the duration and reports every desk found meanwhile.
    virtual Error scan(Duration duration, const ScanCallback& found) = 0;
};

}  // namespace helmor
