#pragma once

namespace quintarrow {

/// Where a share stands, as its controller moves through it: preparing until the item is
/// loaded, then ready or loadFailed; sending from Send until the relay answers, then completed
/// or sendFailed, from which Send may start again.
enum class ShareState { preparing, ready, loadFailed, sending, sendFailed, completed };

}  // namespace quintarrow
