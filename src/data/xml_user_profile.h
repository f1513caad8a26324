// CXmlUserProfile: one user's profile with the devices assigned to the user, in an XML file (root
// Userinfo, one UserDevice per device). The file carries the password in the enciphered stored form
// of the user passwords (key C); memory holds it in plain text. The data centre holds one; nothing
// loads or saves it yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

// A device assigned to the user; devices are told apart by DeviceIP.
struct UserDeviceEntry {
    char DeviceName[256] = {};
    char DeviceIP[256] = {};
    int32_t DevicePort = 0;
    int32_t DeviceType = 0;
};

class CXmlUserProfile {
public:
    CXmlUserProfile() = default;
    CXmlUserProfile(const CXmlUserProfile &) = delete;
    CXmlUserProfile &operator=(const CXmlUserProfile &) = delete;
    ~CXmlUserProfile();

    // Reads the file at `path` (local 8-bit encoding). 0; -101 null path; -102 the file could not
    // be read or parsed (nothing changed). Once it parsed the devices are cleared; then -201 no
    // Userinfo root; -402 a text attribute of the root is missing (the fields stay); -401 a number
    // of the root is missing (those before it are already replaced); the devices follow, with
    // -402 and -401 for their own attributes (the devices before stay). A password that is no
    // valid stored form reads as empty.
    int32_t Load(const char *path);
    // Writes the profile to `path`: 0, -101 null path, -102 not written (also when the password
    // cannot be enciphered: it is never written in the clear).
    int32_t Save(const char *path) const;

    // The device texts are compared and kept terminated, cut to 255 bytes on a character boundary.
    bool HasDevice(const char *deviceIp) const;
    // Appends the device unless one with its DeviceIP is held: 0 added, -1 held.
    int32_t AddDevice(const UserDeviceEntry &entry);
    // Overwrites every held device with the entry's DeviceIP: 0, -1 when none.
    int32_t UpdateDevice(const UserDeviceEntry &entry);
    // Removes the first device with that DeviceIP: 0, -1 when none.
    int32_t RemoveDevice(const char *deviceIp);

    const std::vector<UserDeviceEntry> &Devices() const { return m_devices; }
    int32_t GetUserID() const { return m_userId; }
    const char *GetUserName() const { return m_userName; }
    const char *GetUserPassword() const { return m_userPassword; }
    const char *GetPicturePath() const { return m_picturePath; }
    const char *GetUserPhone() const { return m_userPhone; }
    int32_t GetUserType() const { return m_userType; }
    int32_t GetUserPower() const { return m_userPower; }

private:
    int32_t ReadRoot(const tinyxml2::XMLElement &root);

    int32_t m_userId = 0;
    char m_userName[256] = {};
    char m_userPassword[256] = {};  // plain text; wiped when the profile goes
    char m_picturePath[256] = {};
    char m_userPhone[128] = {};
    int32_t m_userType = 0;
    int32_t m_userPower = 0;
    std::vector<UserDeviceEntry> m_devices;  // in insertion order
};
