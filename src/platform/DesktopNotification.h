#pragma once

#include <string>

namespace quintarrow {

/// Shows a desktop notification from "Quintarrow" through the session bus's
/// org.freedesktop.Notifications service (GDBus, without Qt), waiting at most two seconds for
/// the service. `summary` and `body` are plain texts: markup in them is shown as written.
/// Returns false when it could not be shown (no session bus, no notification service). Any
/// thread.
bool showDesktopNotification(const std::string& summary, const std::string& body);

}  // namespace quintarrow
