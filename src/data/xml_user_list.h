// CXmlUserList: user names with their ids and the id the next added user gets, in an XML file
// (root Userinfo, a GlobalID element, one User per entry in id order). The data centre holds one;
// nothing loads or saves it yet.
#pragma once

#include <cstdint>
#include <map>

struct UserListEntry {
    char UserName[256] = {};
    int32_t UserID = 0;
};

class CXmlUserList {
public:
    // Reads the file at `path` (local 8-bit encoding); the entries are cleared once the file
    // parsed. 0; -101 null path; -102 the file could not be read or parsed (nothing changed);
    // -201 no Userinfo root; -401 GlobalID without ID or a User without UserID; -402 a User without
    // UserName (the entries before stay). An entry replaces one of the same id; the next id comes
    // from GlobalID (kept as it was when the file has none), never from the loaded ids.
    int32_t Load(const char *path);
    // Writes the list to `path`: 0, -101 null path, -102 not written.
    int32_t Save(const char *path) const;

    // Whether an entry's name equals `name` ignoring letter case (names compared as the list keeps
    // them: cut to 255 bytes on a character boundary).
    bool HasUserName(const char *name) const;
    // Stores the entry under a new id, which it returns: the first id of at least 1 above both the
    // next id and every held id, so that no held user is replaced; the next id then follows it.
    // -1 (nothing changed) when the name is held (ignoring case) or no id is left.
    int32_t AddUser(const UserListEntry &entry);
    // Removes the first entry in id order whose name equals `name` exactly: 0, -1 when none.
    int32_t RemoveUserByName(const char *name);

    const std::map<int32_t, UserListEntry> &Users() const { return m_users; }
    int32_t GetGlobalID() const { return m_globalId; }

private:
    std::map<int32_t, UserListEntry> m_users;  // by UserID
    int32_t m_globalId = 1;                    // the id the next added user gets
};
