// UserInfo: one user account (144 bytes, no pointers: the same on every build). The host receives it
// whole (first/next user, the logged-in user), so the layout is fixed. Texts are zero-terminated in
// the local 8-bit encoding, at most 63 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct UserInfo {
    int32_t ID;  // row id in users.db
    char Name[64];
    char Password[64];    // plain text in memory; stored enciphered
    int32_t AccountType;  // enum AccountType: 0 local, 1 cloud
    int32_t Type;         // 0 full-rights account (the built-in administrator), 1 ordinary user
    int32_t Right;        // rights mask: bit n grants right n
};

static_assert(sizeof(UserInfo) == 144, "UserInfo is a 144-byte host record");
static_assert(offsetof(UserInfo, Name) == 4, "UserInfo layout");
static_assert(offsetof(UserInfo, Password) == 68, "UserInfo layout");
static_assert(offsetof(UserInfo, AccountType) == 132, "UserInfo layout");
static_assert(offsetof(UserInfo, Type) == 136, "UserInfo layout");
static_assert(offsetof(UserInfo, Right) == 140, "UserInfo layout");
