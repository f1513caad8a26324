/*
 * Keeps a stack of what each replacement displaced, so that Restore, which the destructor also
 * runs, can unwind it.
 */
#include "support/session_swap.h"

namespace tavro_test {

SessionSwap::~SessionSwap() { Restore(); }

SessionSwap &SessionSwap::Use(int32_t vendorType, ISocketInterFace *session) {
    SessionReplacement replacement;
    replacement.installed = true;
    replacement.session = session;
    m_saved.push_back({vendorType, ReplaceSocketInterFaceForTests(vendorType, replacement)});
    return *this;
}

SessionSwap &SessionSwap::UseForAll(ISocketInterFace *session) {
    for (int32_t vendorType : kFamilies) Use(vendorType, session);
    return *this;
}

void SessionSwap::Restore() {
    // Newest first matters when one family was replaced twice: the last entry undone holds the
    // session from before the swap.
    while (!m_saved.empty()) {
        ReplaceSocketInterFaceForTests(m_saved.back().vendorType, m_saved.back().previous);
        m_saved.pop_back();
    }
}

}  // namespace tavro_test
