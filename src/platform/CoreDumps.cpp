/*
 * Clears the process's dumpable flag with a single prctl call.
 */
#include "platform/CoreDumps.h"

#include <sys/prctl.h>

namespace quintarrow {

void keepSecretsOutOfCoreDumps() noexcept { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace quintarrow
