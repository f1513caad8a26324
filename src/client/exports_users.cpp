// Exports of the local users and the user login: the user list, its changes and the rights test over
// the installation's user store, and the local and cloud-account logins of the data centre, which
// decide the folder of all per-user data and start loading it.
#include <cstring>

#include "TavroClient.h"
#include "client/export_guard.h"
#include "common/logic_message.h"
#include "data/data_center.h"
#include "data/user_info.h"
#include "data/user_info_manager.h"

namespace {

CDataCenter *Data() { return CDataCenter::Instance(); }
CUserInfoManager *Users() { return CUserInfoManager::Instance(); }

}  // namespace

extern "C" {

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetFirstUser(UserInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // The host hands over no position, so the walk's place is kept on the other side: call
        // this first, then Tavro_Client_GetNextUser until it stops returning TAVRO_SUCCESS. A null
        // buffer gives the same code as a list with no user to return.
        if (out == nullptr) return TAVRO_NOTHING;
        CUserInfoManager *users = Users();
        return users != nullptr && users->GetFirstUser(out) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetNextUser(UserInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_NOTHING;
        CUserInfoManager *users = Users();
        return users != nullptr && users->GetNextUser(out) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddUser(const char *name, const char *password, int32_t rights) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // Both texts are judged before the store is touched, so an unusable name or password gives
        // TAVRO_FAILED whether or not such a user exists.
        if (!UsableUserName(name) || !UsableUserPassword(password)) return TAVRO_FAILED;
        // Kept apart from the duplicate test below: this one concerns the name of the user's
        // folder and needs no store instance, and it has its own code, TAVRO_NAME_USED.
        if (CUserInfoManager::UserFolderNameTaken(name)) return TAVRO_NAME_USED;
        CUserInfoManager *users = Users();
        if (users == nullptr) return TAVRO_FAILED;
        if (users->FindUser(name)) return TAVRO_USER_EXISTS;
        // The record carries the password, so it is held in a WipedUserInfo and not in a bare
        // UserInfo. The edit below does the same with its three records.
        WipedUserInfo record;
        CopyTextField(record.info.Name, name);
        CopyTextField(record.info.Password, password);
        // The type is fixed here; the host chooses the rights but cannot create a user of another
        // type.
        record.info.Type = CUserInfoManager::kTypeUser;
        record.info.Right = rights;
        return users->AddUser(record.info);
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveUser(const char *name) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (name == nullptr) return TAVRO_FAILED;
        CUserInfoManager *users = Users();
        return users != nullptr ? users->RemoveUser(name) : TAVRO_FAILED;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditUser(const char *name, const char *newName, const char *password,
                                                   int32_t rights) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // The present name only has to be non-null, since it is just looked up. The new name and
        // password must meet the same rules as those of a new user.
        if (name == nullptr || !UsableUserName(newName) || !UsableUserPassword(password)) return TAVRO_FAILED;
        if (CUserInfoManager::UserFolderNameTaken(newName)) return TAVRO_NAME_USED;
        CUserInfoManager *users = Users();
        if (users == nullptr) return TAVRO_FAILED;
        WipedUserInfo stored;
        // Supplies the two things the host does not pass: the ID that the change is addressed to,
        // and the type that must survive it.
        if (!users->FindUser(name, &stored.info)) return TAVRO_USER_NOT_FOUND;
        WipedUserInfo other;
        // A clash needs all three conditions: the name really changes, a user is found under the
        // new one, and that user has another ID. If the lookup finds the edited user itself under
        // the new spelling, the equal IDs let the edit through.
        if (std::strcmp(name, newName) != 0 && users->FindUser(newName, &other.info) &&
            other.info.ID != stored.info.ID) {
            return TAVRO_USER_EXISTS;
        }
        WipedUserInfo record;
        CopyTextField(record.info.Name, newName);
        CopyTextField(record.info.Password, password);
        // Name, password and rights are replaced together, so the host must pass all three even to
        // change one. The type is carried over from the stored record.
        record.info.Type = stored.info.Type;
        record.info.Right = rights;
        return users->ModifyUser(stored.info.ID, &record.info);
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetUserPower(int32_t bit) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CDataCenter *dc = Data();
        return dc != nullptr ? dc->GetUserPower(bit) : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_CheckUserExist(const char *name) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CUserInfoManager *users = Users();
        return users != nullptr && users->FindUser(name) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceToUser(int32_t, int32_t) {
    return tavro::Guarded(__func__, []() -> int32_t { return TAVRO_NOT_SUPPORTED; });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveDeviceFromUser(int32_t, int32_t) {
    return tavro::Guarded(__func__, []() -> int32_t { return TAVRO_NOT_SUPPORTED; });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_UserLogin(const char *name, const char *password, int32_t type,
                                                    const char *server) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // One known type is declined as TAVRO_NOT_SUPPORTED, and a number outside the three types
        // gets TAVRO_NOTHING. Only local and cloud logins reach the data centre, which tells them
        // apart by the type passed along.
        if (type == UserLogin_Other) return TAVRO_NOT_SUPPORTED;
        if (type != UserLogin_Local && type != UserLogin_Cloud) return TAVRO_NOTHING;
        return Data()->LoginUser(name, password, type, server);
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetLoginedUser(UserInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = Data();
        // Without a data centre the host gets a record of zeros together with TAVRO_SUCCESS. The
        // code alone is thus no proof of a login; the fields have to be looked at.
        if (dc == nullptr) {
            std::memset(out, 0, sizeof *out);
            return TAVRO_SUCCESS;
        }
        dc->GetLoginUserInfo(out);
        return TAVRO_SUCCESS;
    });
}

}  // extern "C"
