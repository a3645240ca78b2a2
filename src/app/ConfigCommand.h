#pragma once

#include <ostream>
#include <span>
#include <string>

namespace quintarrow {

/// `quintarrow config`: shows and changes what a send reads. The preferences ("relayURL",
/// "deviceID", "deviceName", "maxClipboardBytes") go into the suite `AppGroupIdentifier`; the
/// secrets ("pairingCode", "relayToken") go into the secret store that QUINTARROW_SECRET_STORE
/// chooses, in the shared access group of the bundle information when it names one.
///
/// Secrets are read only from `input` (a file descriptor, standard input in the program): a
/// terminal gets a prompt on `err` and the typed line is not echoed; anything else gives its
/// first line without the line break. They are never taken from arguments and never printed.
/// Throws `UsageError` for a bad command line, a key it does not know, a refused relay URL or
/// a size that is not a whole number; `std::runtime_error` with the user's text when a store
/// cannot be written. Runs on the calling thread.
int runConfigCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                     int input);

/// The same with standard input.
int runConfigCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

/// Reads one secret from `input` as described above; `prompt` is shown only on a terminal.
/// The terminal's echo setting is restored on every path, including SIGINT, SIGTERM and
/// SIGHUP while the prompt waits. Throws `std::runtime_error` when nothing is given.
std::string readSecretLine(int input, std::ostream& promptStream, const std::string& prompt);

/// What `quintarrow config --help` prints.
extern const char* const configCommandHelp;

}  // namespace quintarrow
