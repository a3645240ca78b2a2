#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "app/ReceivedFile.h"
#include "core/RelayEvent.h"

namespace quintarrow {

/// The command line of `quintarrow receive`.
struct ReceiveCommandOptions {
    bool help = false;
    /// Where files, images and HTML are saved; the current folder by default.
    std::filesystem::path outputFolder = ".";
    /// End with status 0 once this many items (envelopes, saved or refused) were handled.
    std::optional<std::uint64_t> count;
};

/// Reads `[--out DIR] [--count N]` or `--help`. Throws `UsageError` for anything else.
ReceiveCommandOptions parseReceiveCommand(std::span<const std::string> arguments);

/// What the receiver does with the events of one relay connection: decrypts each envelope with
/// the pairing code, prints texts and links to `out`, saves files, images and HTML into the
/// folder open as `folder` (borrowed; it must stay open), and reports what it refused on `err`
/// without stopping. Thread: one thread at a time.
class ReceivedItemHandler {
public:
    ReceivedItemHandler(std::string pairingCode, int folder, std::filesystem::path folderPath,
                        std::ostream& out, std::ostream& err);

    /// Handles one event. Returns true when it was an item (an envelope, saved or refused).
    bool handle(const RelayEvent& event);

    /// The text of the last `failed` event, the reason a stream that ends was ended for.
    const std::optional<std::string>& lastFailure() const { return m_lastFailure; }

private:
    void receive(const EncryptedEnvelope& envelope);
    std::string save(const std::string& name, std::span<const std::uint8_t> bytes);

    std::string m_pairingCode;
    int m_folder;
    std::filesystem::path m_folderPath;
    std::ostream& m_out;
    std::ostream& m_err;
    std::optional<std::string> m_lastFailure;
};

/// `quintarrow receive`: joins the room of the saved settings under its own device identity
/// (the saved one with "-receive" appended) and handles what arrives until SIGINT or SIGTERM
/// (status 0), `--count` items (status 0), or the relay ending the stream for good (status 1,
/// with the reason on `err`). Prints "Connected to the relay; waiting for items." on each
/// (re)connection. Throws `std::runtime_error` pointing at `quintarrow config` when the
/// settings cannot be used, or when the output folder cannot be opened.
int runReceiveCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

/// What `quintarrow receive --help` prints.
extern const char* const receiveCommandHelp;

}  // namespace quintarrow
