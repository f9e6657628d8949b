#pragma once
// The values the desk controller shares with its users (the remote services, the
// views, the binding of libhelmor): cheap to include, so that a change to the
// controller's class rebuilds only what uses the class.

#include <QHashFunctions>
#include <QMetaType>
#include <QString>
#include <optional>
#include <utility>

namespace orvane {

enum class ConnectionState { neverConnected, disconnected, connecting, connected };
enum class UnitSystem { metric, imperial };

QString rawValue(UnitSystem unit);
std::optional<UnitSystem> unitSystemFromRawValue(const QString& raw);
QString shortName(UnitSystem unit);

inline constexpr double kCentimetresPerInch = 2.54;
// How far from a preset's height the desk may stand and still be at that preset.
inline constexpr double kPresetToleranceCm = 0.2;

// Names of the notifications the controller posts (no object, no user information).
inline const QString kDeskHeightChanged = QStringLiteral("orvane.desk.heightChanged");
inline const QString kDeskPresetsChanged = QStringLiteral("orvane.desk.presetsChanged");

struct PresetMatch {
    qint64 id = 0;
    std::optional<QString> name;
};

struct YaasaDevice {
    QString id;    // the address connect(to:) takes
    QString name;  // as the scan reported it

    YaasaDevice() = default;
    YaasaDevice(QString name, QString uuid) : id(std::move(uuid)), name(std::move(name)) {}
    friend bool operator==(const YaasaDevice&, const YaasaDevice&) = default;
};

inline size_t qHash(const YaasaDevice& device, size_t seed = 0) {
    return qHashMulti(seed, device.id, device.name);
}

}  // namespace orvane
