// The one boundary between the library's own code and the host. Every exported function runs its
// body through `tavro::Guarded`, which
//   - lets the call in only while the library runs (between the end of Tavro_Client_Init and the
//     start of Tavro_Client_UnInit); a call before, during or after the stop answers -1
//     (TAVRO_FAILED) and touches nothing;
//   - counts the call as inside, so that the stop frees nothing until every call has left;
//   - catches whatever the body throws, writes one error-log line naming the export and answers -1:
//     nothing is thrown across the C interface.
//
// How internal results reach the host (every export returns one of the codes of TavroClient.h):
//   | internal result                                  | public code                              |
//   |--------------------------------------------------|------------------------------------------|
//   | device SDK errors (device/sdk_error.h)           | mapped once there: -3, -4, -5, -7, -100…  |
//   | cloud-account service results (data/cloud_mirror)| TranslateSdkError: -5, -7, -8, -4, 0     |
//   | data centre add (new id, -12, -13, -6, 0)        | returned unchanged                       |
//   | data centre edit (0, -1, -2, -3)                 | returned unchanged by EditDevice; 1/-2/… |
//   |                                                  | by EditDeviceByID (see its export)       |
//   | data centre removal (result of the logout, -2)   | returned unchanged                       |
//   | a null or out-of-range argument                  | -1, unless the export's own table says 0 |
//   | a call or a kind the library does not serve      | -25 (TAVRO_NOT_SUPPORTED)                |
#pragma once

#include <cstdint>
#include <exception>

#include "TavroClient.h"

namespace tavro {

class ExportGate {
public:
    // Lets calls in (the end of Tavro_Client_Init).
    static void Open();
    // Lets no further call in and waits until every call inside has left (the start of the stop).
    static void CloseAndDrain();
    // Whether the calling thread is inside an export right now (a stop from there would wait for
    // itself).
    static bool CallerInside();

    static bool Enter();
    static void Leave();
};

// Holds a call inside the gate for its scope.
class ExportScope {
public:
    ExportScope() : m_entered(ExportGate::Enter()) {}
    ~ExportScope() {
        if (m_entered) ExportGate::Leave();
    }
    ExportScope(const ExportScope &) = delete;
    ExportScope &operator=(const ExportScope &) = delete;
    bool Entered() const { return m_entered; }

private:
    bool m_entered;
};

// Writes the error-log line of an export whose body failed with an exception.
void LogExportFailure(const char *exportName, const char *what) noexcept;

template <class Body>
int32_t Guarded(const char *exportName, Body &&body) noexcept {
    ExportScope scope;
    if (!scope.Entered()) return TAVRO_FAILED;
    try {
        return body();
    } catch (const std::exception &e) {
        LogExportFailure(exportName, e.what());
    } catch (...) {
        LogExportFailure(exportName, "unknown exception");
    }
    return TAVRO_FAILED;
}

// The guard of an export that is a pure function of its arguments and reaches no library state: it
// runs at any time, before Tavro_Client_Init and after Tavro_Client_UnInit too. While the library
// runs, the call counts as inside like any other; whatever the body throws is caught and answers -1,
// with an error-log line when the library runs (outside its life there is no log to write to).
template <class Body>
int32_t GuardedAnyTime(const char *exportName, Body &&body) noexcept {
    ExportScope scope;
    try {
        return body();
    } catch (const std::exception &e) {
        if (scope.Entered()) LogExportFailure(exportName, e.what());
    } catch (...) {
        if (scope.Entered()) LogExportFailure(exportName, "unknown exception");
    }
    return TAVRO_FAILED;
}

// True when no argument is null: the first check of an export whose pointers are all required.
template <class... Ptrs>
constexpr bool AllGiven(const Ptrs *...ptrs) {
    return ((ptrs != nullptr) && ...);
}

}  // namespace tavro
