#pragma once

#include <memory>

#include "clipboard/ClipboardAccess.h"

namespace quintarrow {

/// The clipboard through the compositor's data-control protocol. Both throw
/// `ClipboardUnreadable` when the compositor cannot be reached or offers no data-control.
std::unique_ptr<ClipboardReader> openDataControlReader();
/// Serves what it set on a thread of its own.
std::unique_ptr<ClipboardOwner> openDataControlOwner();

}  // namespace quintarrow
