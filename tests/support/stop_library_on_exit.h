// A scope guard for state that a test hands to the library: a callback's user value, an event hook
// that captures the test's locals, a buffer that a queued request fills later. Declared right after
// that state, it is destroyed before it, and stops the library then (Tavro_Client_UnInit returns
// once no callback runs any more and no queued work is left), so that no way out of the scope, a
// failed ASSERT_* or a helper that gives up on a wait included, leaves the library calling into or
// writing to what is gone. Release() says the library is done with the state: leaving the scope
// then stops nothing. A Tavro_Client_UnInit after it (a fixture's) does nothing and answers 0.
// It needs nothing but the public header, so that the host programs use it too.
#pragma once

#include "TavroClient.h"

namespace tavro_test {

class StopLibraryOnExit {
public:
    StopLibraryOnExit() = default;
    ~StopLibraryOnExit() {
        if (m_armed) Tavro_Client_UnInit();
    }
    StopLibraryOnExit(const StopLibraryOnExit &) = delete;
    StopLibraryOnExit &operator=(const StopLibraryOnExit &) = delete;

    void Release() { m_armed = false; }

private:
    bool m_armed = true;
};

}  // namespace tavro_test
