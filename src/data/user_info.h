// UserInfo: one user account (144 bytes, no pointers: the same on every build). The host receives it
// whole (first/next user, the logged-in user), so the layout is fixed; the public header defines it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TavroClient.h"

static_assert(sizeof(UserInfo) == 144, "UserInfo is a 144-byte host record");
static_assert(offsetof(UserInfo, Name) == 4, "UserInfo layout");
static_assert(offsetof(UserInfo, Password) == 68, "UserInfo layout");
static_assert(offsetof(UserInfo, AccountType) == 132, "UserInfo layout");
static_assert(offsetof(UserInfo, Type) == 136, "UserInfo layout");
static_assert(offsetof(UserInfo, Right) == 140, "UserInfo layout");

#include <cstring>

// A zeroed UserInfo that wipes itself when it goes out of scope: for copies that carry a password.
struct WipedUserInfo {
    UserInfo info;
    WipedUserInfo() { std::memset(&info, 0, sizeof info); }
    ~WipedUserInfo() { explicit_bzero(&info, sizeof info); }
    WipedUserInfo(const WipedUserInfo &) = delete;
    WipedUserInfo &operator=(const WipedUserInfo &) = delete;
};
