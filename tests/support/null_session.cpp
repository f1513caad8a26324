/*
 * Defines the constructor and destructor out of line, both defaulted.
 */
#include "support/null_session.h"

namespace tavro_test {

NullSession::NullSession() = default;
NullSession::~NullSession() = default;

}  // namespace tavro_test
