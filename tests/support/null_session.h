// NullSession: a device session that offers nothing. Every operation gives the interface's stub
// answer at once and touches neither its arguments nor any state (0 where a handle is expected,
// false for yes/no operations, -25 for result codes; see ISocketInterFace). Test doubles derive
// from it and override only the operations their tests drive; tavro_test::SessionSwap installs
// them in place of the vendor sessions.
#pragma once

#include "device/socket_interface.h"

namespace tavro_test {

class NullSession : public ISocketInterFace {
public:
    NullSession();
    ~NullSession() override;
};

}  // namespace tavro_test
