#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quintarrow {

/// The value of PRETTY_HOSTNAME in the text of a machine-info file (shell-style assignments,
/// one a line: `PRETTY_HOSTNAME="Anna’s laptop"`, with single or double quotes and backslash
/// escapes; comments start with '#'; the last assignment counts). Nothing when it is absent,
/// empty, or not UTF-8 text without NUL. Reads any bytes; pure.
std::optional<std::string> prettyHostname(std::string_view machineInfo);

/// The name this machine shows the user's other devices when none is configured: the pretty
/// host name from /etc/machine-info (the file that QUINTARROW_MACHINE_INFO names instead, for
/// tests), else the host name, else "Linux". Read anew on every call; any thread.
std::string defaultDeviceName();

}  // namespace quintarrow
