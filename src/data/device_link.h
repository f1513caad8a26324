// IDeviceLink: the login module and the vendor sessions as the data centre drives them. The device
// rules queue, log in again and log out devices, a user's login ends the previous user's sessions,
// and the loader starts the link check and the storage turns; all of that lives in the layers above
// the data centre, so client/ implements this over its module bus and registers it when the library
// starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/upper_link.h"

class IDeviceLink {
public:
    virtual ~IDeviceLink() = default;

    // Queues the device's login by a reachability check of its address: the fast queue when it
    // answers, else the retry queue; the check runs on the login module's workers. Without the
    // login module the check is still made, on the caller's thread. `checked` (may be empty) is
    // told the answer.
    virtual void QueueLoginByPing(int32_t deviceId, const char *address, std::function<void(bool reply)> checked) = 0;
    // Logs the device out on the login module (nothing without one).
    virtual void LogoutDevice(int32_t deviceId, int32_t handle) = 0;
    // Empties the login module's queues and ends its logins under way (nothing without one).
    virtual void ClearLoginQueues() = 0;
    // Ends the login module's logins under way of removed devices (nothing without one).
    virtual void EndLoginsOf(const std::vector<int32_t> &deviceIds) = 0;
    // Logs the device in again after a change of its login data (nothing without a bus).
    virtual void Relogin(int32_t deviceId) = 0;
    // Starts the link check; makes the module bus first when it does not exist yet.
    virtual void StartLinkCheckThread() = 0;
    // Starts the storage turns of an existing bus.
    virtual void StartStorageThread() = 0;
    // Closes the logins (handles above 0) of the vendor's session directly: handles that no record
    // keeps any more.
    virtual void DisconnectLogins(int32_t vendorType, const int32_t *handles, size_t count) = 0;
};

namespace tavro {

UpperLink<IDeviceLink> &DeviceLink();

}  // namespace tavro
