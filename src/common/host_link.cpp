#include "common/host_link.h"

namespace tavro {

UpperLink<IHostLink> &HostLink() {
    static UpperLink<IHostLink> link;
    return link;
}

}  // namespace tavro
