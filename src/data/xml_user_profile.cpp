/*
 * Holds one user's fields and device list and moves them to and from an XML file, deciphering the
 * password on the way in and enciphering it on the way out. Device texts are cut to their fields
 * before they are compared or stored, so lookups see the form the list holds. Adding refuses a
 * second device with the same address, but loading appends whatever the file lists, and updating
 * and removing treat such duplicates differently.
 */
#include "data/xml_user_profile.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstring>

#include "common/logic_message.h"
#include "data/password_cipher.h"
#include "data/xml_store.h"

using tinyxml2::XMLElement;
using namespace tavro::xml;

namespace {

// The entry as the profile keeps it: every text terminated, cut on a character boundary.
UserDeviceEntry Kept(const UserDeviceEntry &entry) {
    UserDeviceEntry kept;
    // Each buffer is one byte longer than its field and starts zeroed, so a field filled to its
    // last byte still gives a terminated text to cut.
    char name[sizeof entry.DeviceName + 1] = {};
    char ip[sizeof entry.DeviceIP + 1] = {};
    std::memcpy(name, entry.DeviceName, sizeof entry.DeviceName);
    std::memcpy(ip, entry.DeviceIP, sizeof entry.DeviceIP);
    CopyTextField(kept.DeviceName, name);
    CopyTextField(kept.DeviceIP, ip);
    kept.DevicePort = entry.DevicePort;
    kept.DeviceType = entry.DeviceType;
    return kept;
}

// A DeviceIP text as the profile keeps it.
struct KeptIp {
    explicit KeptIp(const char *ip) { CopyTextField(text, ip); }
    char text[sizeof UserDeviceEntry::DeviceIP] = {};
};

// The enciphered form of the longest password the cipher writes (63 bytes and a zero byte in
// eight blocks), with its terminator.
constexpr size_t kCipherTextSize = 2 * 64 + 1;

}  // namespace

// A plain memset on an object about to end may be dropped by the compiler as a dead store;
// explicit_bzero is not.
CXmlUserProfile::~CXmlUserProfile() { explicit_bzero(m_userPassword, sizeof m_userPassword); }

bool CXmlUserProfile::HasDevice(const char *deviceIp) const {
    if (deviceIp == nullptr) return false;
    const KeptIp ip(deviceIp);
    return std::any_of(m_devices.begin(), m_devices.end(),
                       [&](const UserDeviceEntry &d) { return std::strcmp(d.DeviceIP, ip.text) == 0; });
}

int32_t CXmlUserProfile::AddDevice(const UserDeviceEntry &entry) {
    // Cutting comes first so that the check and the stored entry use the same text: two addresses
    // that differ only after byte 255 count as one device.
    const UserDeviceEntry kept = Kept(entry);
    if (HasDevice(kept.DeviceIP)) return -1;
    m_devices.push_back(kept);
    return 0;
}

int32_t CXmlUserProfile::UpdateDevice(const UserDeviceEntry &entry) {
    const UserDeviceEntry kept = Kept(entry);
    int32_t result = -1;
    // The loop does not stop at the first match, because a loaded file may have put several
    // devices with one address in the list.
    for (UserDeviceEntry &device : m_devices) {
        if (std::strcmp(device.DeviceIP, kept.DeviceIP) != 0) continue;
        device = kept;
        result = 0;
    }
    return result;
}

int32_t CXmlUserProfile::RemoveDevice(const char *deviceIp) {
    if (deviceIp == nullptr) return -1;
    const KeptIp ip(deviceIp);
    const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                 [&](const UserDeviceEntry &d) { return std::strcmp(d.DeviceIP, ip.text) == 0; });
    if (it == m_devices.end()) return -1;
    // Only the first match goes, so a duplicate from a loaded file stays and HasDevice still finds
    // that address.
    m_devices.erase(it);
    return 0;
}

int32_t CXmlUserProfile::ReadRoot(const XMLElement &root) {
    const char *userName = root.Attribute("UserName");
    const char *picturePath = root.Attribute("PicturePath");
    const char *userPhone = root.Attribute("UserPhone");
    const char *cipherText = root.Attribute("UserPassword");
    // All four texts are checked before any field changes, while the numbers below go straight
    // into their members. If UserPower is missing, the new UserID and UserType are kept beside the
    // old texts and password.
    if (userName == nullptr || picturePath == nullptr || userPhone == nullptr || cipherText == nullptr)
        return kTextMissing;
    if (!ReadInt32(root, "UserID", &m_userId) || !ReadInt32(root, "UserType", &m_userType) ||
        !ReadInt32(root, "UserPower", &m_userPower))
        return kNumberMissing;
    CopyTextField(m_userName, userName);
    CopyTextField(m_picturePath, picturePath);
    CopyTextField(m_userPhone, userPhone);
    // Deciphered into a buffer of the field's size: a stored form written elsewhere may hold a
    // password whose last block has no zero byte (64 bytes).
    char password[sizeof m_userPassword] = {};
    const bool readable = DecryptUserPassword(cipherText, password, sizeof password) == 1;
    // The old password is wiped over its whole field first, so an unreadable stored form leaves an
    // empty password and a shorter new one leaves no tail of the old.
    explicit_bzero(m_userPassword, sizeof m_userPassword);
    if (readable) CopyTextField(m_userPassword, password);
    explicit_bzero(password, sizeof password);
    return kOk;
}

int32_t CXmlUserProfile::Load(const char *path) {
    if (path == nullptr) return kBadPath;
    tinyxml2::XMLDocument doc;
    if (LoadDocument(path, &doc) != kOk) return kFileFailed;
    m_devices.clear();
    const XMLElement *root = doc.FirstChildElement("Userinfo");
    if (root == nullptr) return kNoRoot;
    if (const int32_t result = ReadRoot(*root); result != kOk) return result;
    for (const XMLElement *element : Children(*root, "UserDevice")) {
        UserDeviceEntry device;
        if (!ReadText(*element, "DeviceName", device.DeviceName) || !ReadText(*element, "DeviceIP", device.DeviceIP))
            return kTextMissing;
        if (!ReadInt32(*element, "DeviceType", &device.DeviceType) ||
            !ReadInt32(*element, "DevicePort", &device.DevicePort))
            return kNumberMissing;
        m_devices.push_back(device);
    }
    return kOk;
}

int32_t CXmlUserProfile::Save(const char *path) const {
    if (path == nullptr) return kBadPath;
    char cipherText[kCipherTextSize] = {};
    // Enciphering comes before any file work, so a failure here leaves an earlier file at that
    // path as it was.
    if (!EncryptUserPassword(m_userPassword, cipherText, sizeof cipherText)) return kFileFailed;
    tinyxml2::XMLDocument doc;
    XMLElement *root = StartDocument(&doc, "Userinfo");
    root->SetAttribute("UserName", m_userName);
    root->SetAttribute("PicturePath", m_picturePath);
    root->SetAttribute("UserPhone", m_userPhone);
    root->SetAttribute("UserPassword", cipherText);
    SetUnsignedAttribute(root, "UserID", static_cast<uint32_t>(m_userId));
    SetSignedAttribute(root, "UserType", m_userType);
    SetSignedAttribute(root, "UserPower", m_userPower);
    for (const UserDeviceEntry &device : m_devices) {
        XMLElement *element = root->InsertNewChildElement("UserDevice");
        element->SetAttribute("DeviceName", device.DeviceName);
        element->SetAttribute("DeviceIP", device.DeviceIP);
        SetSignedAttribute(element, "DeviceType", device.DeviceType);
        SetSignedAttribute(element, "DevicePort", device.DevicePort);
    }
    return SaveDocument(doc, path);
}
