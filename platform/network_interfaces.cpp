/*
 * Supplies the list of network interfaces from an installed test list, a JSON text in the
 * environment, or Qt, and converts IPv4 addresses between dotted text and host-order integers. The
 * sources are asked afresh on each call, so a later change to the test list or variable takes
 * effect. The JSON parser and the Qt reader fill the same structure, with addresses in host byte
 * order. A mutex guards the test list alone.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>

#include <QByteArray>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <cstdlib>
#include <mutex>

namespace tavro {

namespace {

std::mutex g_listMutex;
// An installed empty list is not the same as no value: it presents a machine without interfaces,
// while no value lets the other sources answer.
std::optional<std::vector<NetworkInterfaceInfo>> g_testList;

constexpr const char *kListVariable = "TAVRO_NETWORK_INTERFACES";

void SetError(std::string *error, const std::string &text) {
    if (error != nullptr) *error = text;
}

// A missing key succeeds with 0, so a mask may be left out. A key that is present must hold a
// dotted text; a JSON null is not undefined and fails like a number would. On failure `error`
// names the key.
bool ParseAddressField(const QJsonObject &entry, const char *key, uint32_t *out, std::string *error) {
    const QJsonValue value = entry.value(QLatin1String(key));
    if (value.isUndefined()) {
        *out = 0;
        return true;
    }
    if (!value.isString() || !ParseIpv4Text(value.toString().toStdString(), out)) {
        SetError(error, std::string("\"") + key + "\" is not a dotted IPv4 text");
        return false;
    }
    return true;
}

std::vector<NetworkInterfaceInfo> PlatformList() {
    std::vector<NetworkInterfaceInfo> list;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : all) {
        NetworkInterfaceInfo info;
        info.name = iface.name().toStdString();
        info.up = iface.flags().testFlag(QNetworkInterface::IsUp);
        info.loopback = iface.flags().testFlag(QNetworkInterface::IsLoopBack);
        info.mac = iface.hardwareAddress().toStdString();
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            // Interfaces also carry IPv6 entries, which the 32-bit fields cannot hold. An
            // interface with no IPv4 entry still stays in the list.
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol) continue;
            info.ipv4.push_back({entry.ip().toIPv4Address(), entry.netmask().toIPv4Address()});
        }
        list.push_back(std::move(info));
    }
    return list;
}

}  // namespace

std::string Ipv4Text(uint32_t address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool ParseIpv4Text(const std::string &text, uint32_t *address) {
    in_addr a{};
    if (address == nullptr || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *address = ntohl(a.s_addr);
    return true;
}

bool ParseNetworkInterfaces(const std::string &json, std::vector<NetworkInterfaceInfo> *out, std::string *error) {
    if (out == nullptr) return false;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        SetError(error, parseError.errorString().toStdString());
        return false;
    }
    if (!doc.isArray()) {
        SetError(error, "the interface list is not a JSON array");
        return false;
    }
    // The result is built locally and moved out at the end, so a bad entry halfway through leaves
    // the caller's list as it was.
    std::vector<NetworkInterfaceInfo> list;
    for (const QJsonValue &item : doc.array()) {
        if (!item.isObject()) {
            SetError(error, "an interface is not a JSON object");
            return false;
        }
        const QJsonObject object = item.toObject();
        NetworkInterfaceInfo info;
        info.name = object.value(QStringLiteral("name")).toString().toStdString();
        // The defaults also apply to a value of the wrong type: "up": "no" is a string, not a
        // boolean, and counts as up.
        info.up = object.value(QStringLiteral("up")).toBool(true);
        info.loopback = object.value(QStringLiteral("loopback")).toBool(false);
        info.mac = object.value(QStringLiteral("mac")).toString().toStdString();
        for (const QJsonValue &entryValue : object.value(QStringLiteral("ipv4")).toArray()) {
            const QJsonObject entry = entryValue.toObject();
            NetworkInterfaceInfo::Ipv4Entry e;
            if (!ParseAddressField(entry, "address", &e.address, error)) return false;
            if (!ParseAddressField(entry, "mask", &e.mask, error)) return false;
            info.ipv4.push_back(e);
        }
        list.push_back(std::move(info));
    }
    *out = std::move(list);
    return true;
}

std::vector<NetworkInterfaceInfo> ListNetworkInterfaces() {
    {
        std::lock_guard<std::mutex> lock(g_listMutex);
        // The copy is made before the lock is released, so the caller's list is unaffected by a
        // later SetNetworkInterfacesForTests.
        if (g_testList) return *g_testList;
    }
    // A variable set to an empty text counts as unset and falls through to the platform's list; to
    // present no interface, it has to hold "[]".
    if (const char *text = std::getenv(kListVariable); text != nullptr && *text != '\0') {
        std::vector<NetworkInterfaceInfo> list;
        // A list that does not parse presents no interface rather than the PC's real ones: a host
        // that names its own list never wants the real network touched.
        if (ParseNetworkInterfaces(text, &list)) return list;
        return {};
    }
    return PlatformList();
}

void SetNetworkInterfacesForTests(std::optional<std::vector<NetworkInterfaceInfo>> list) {
    std::lock_guard<std::mutex> lock(g_listMutex);
    g_testList = std::move(list);
}

}  // namespace tavro
