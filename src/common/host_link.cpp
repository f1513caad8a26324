/*
 * Holds the link to the hub and raises host events through it.
 */
#include "common/host_link.h"

#include "common/deferred_raises.h"

namespace tavro {

UpperLink<IHostLink> &HostLink() {
    static UpperLink<IHostLink> link;
    return link;
}

void RaiseAfterLocks(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4, intptr_t v5,
                     int32_t v6) {
    DeferredRaises::Raise([=] {
        // Looked up when the event is raised, not when it is queued; without a hub the event is
        // dropped.
        if (IHostLink *hub = HostLink().Existing()) hub->NotifyHost(category, code, v1, v2, v3, v4, v5, v6);
    });
}

}  // namespace tavro
