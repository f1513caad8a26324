/*
 * Holds the process-wide link to the live front, made on first use.
 */
#include "common/live_front.h"

namespace tavro {

UpperLink<ILiveFront> &LiveFrontLink() {
    static UpperLink<ILiveFront> link;
    return link;
}

}  // namespace tavro
