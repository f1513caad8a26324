/*
 * Gives all callers one shared link object, constructed thread-safely on first use.
 */
#include "data/device_link.h"

namespace tavro {

UpperLink<IDeviceLink> &DeviceLink() {
    static UpperLink<IDeviceLink> link;
    return link;
}

}  // namespace tavro
