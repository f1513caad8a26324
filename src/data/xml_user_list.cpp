/*
 * Holds users in a map by id, beside a counter for the next id, and moves both to and from an XML
 * file. Names are cut to the field before they are compared or stored, so an overlong name still
 * matches its stored form. Loading neither checks for equal names nor adjusts the counter, so
 * adding a user reconciles the counter with the largest held id.
 */
#include "data/xml_user_list.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <limits>

#include "common/logic_message.h"
#include "data/xml_store.h"

using tinyxml2::XMLElement;
using namespace tavro::xml;

namespace {

// A name as the list keeps it.
struct KeptName {
    explicit KeptName(const char *name) { CopyTextField(text, name); }
    char text[sizeof UserListEntry::UserName] = {};
};

}  // namespace

bool CXmlUserList::HasUserName(const char *name) const {
    if (name == nullptr) return false;
    // Both names are decoded before the comparison so that case folding works on characters, not
    // on single bytes of the local encoding.
    const QString wanted = QString::fromLocal8Bit(KeptName(name).text);
    return std::any_of(m_users.begin(), m_users.end(), [&](const auto &entry) {
        return QString::fromLocal8Bit(entry.second.UserName).compare(wanted, Qt::CaseInsensitive) == 0;
    });
}

int32_t CXmlUserList::AddUser(const UserListEntry &entry) {
    // The extra zero byte ends a name that fills its whole field with no terminator of its own.
    char name[sizeof entry.UserName + 1] = {};
    std::memcpy(name, entry.UserName, sizeof entry.UserName);
    if (HasUserName(name)) return -1;
    // A counter read from a file may lag the file's entries: the id goes above both.
    int64_t id = std::max<int64_t>(m_globalId, 1);
    // The map is ordered by id, so its last key is the largest. With a counter of 3 and a largest
    // id of 7, the new user gets 8 and the counter becomes 9. The 64-bit sum cannot overflow at
    // the 32-bit maximum; the check below then refuses the user.
    if (!m_users.empty()) id = std::max<int64_t>(id, int64_t{m_users.rbegin()->first} + 1);
    if (id > std::numeric_limits<int32_t>::max()) return -1;
    UserListEntry kept;
    CopyTextField(kept.UserName, name);
    kept.UserID = static_cast<int32_t>(id);
    m_users[kept.UserID] = kept;
    // Handing out the maximum id leaves the counter at that maximum instead of wrapping to a
    // negative number.
    m_globalId = static_cast<int32_t>(std::min<int64_t>(id + 1, std::numeric_limits<int32_t>::max()));
    return kept.UserID;
}

int32_t CXmlUserList::RemoveUserByName(const char *name) {
    if (name == nullptr) return -1;
    const KeptName kept(name);
    // The match is byte for byte, unlike the check in AddUser: a user held as "Anna" is not
    // removed by "anna".
    const auto it = std::find_if(m_users.begin(), m_users.end(),
                                 [&](const auto &entry) { return std::strcmp(entry.second.UserName, kept.text) == 0; });
    if (it == m_users.end()) return -1;
    m_users.erase(it);
    return 0;
}

int32_t CXmlUserList::Load(const char *path) {
    if (path == nullptr) return kBadPath;
    tinyxml2::XMLDocument doc;
    if (LoadDocument(path, &doc) != kOk) return kFileFailed;
    m_users.clear();
    const XMLElement *root = doc.FirstChildElement("Userinfo");
    if (root == nullptr) return kNoRoot;
    if (const XMLElement *global = root->FirstChildElement("GlobalID"))
        if (!ReadInt32(*global, "ID", &m_globalId)) return kNumberMissing;
    for (const XMLElement *element : Children(*root, "User")) {
        UserListEntry entry;
        if (!ReadInt32(*element, "UserID", &entry.UserID)) return kNumberMissing;
        if (!ReadText(*element, "UserName", entry.UserName)) return kTextMissing;
        m_users[entry.UserID] = entry;
    }
    return kOk;
}

int32_t CXmlUserList::Save(const char *path) const {
    if (path == nullptr) return kBadPath;
    tinyxml2::XMLDocument doc;
    XMLElement *root = StartDocument(&doc, "Userinfo");
    SetUnsignedAttribute(root->InsertNewChildElement("GlobalID"), "ID", static_cast<uint32_t>(m_globalId));
    for (const auto &entry : m_users) {
        XMLElement *element = root->InsertNewChildElement("User");
        SetUnsignedAttribute(element, "UserID", static_cast<uint32_t>(entry.second.UserID));
        element->SetAttribute("UserName", entry.second.UserName);
    }
    return SaveDocument(doc, path);
}
