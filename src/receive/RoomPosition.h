#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/RelayEvent.h"
#include "receive/Receiver.h"

namespace quintarrow {

/// The position in the text of a room-position file when the file is for this relay and room:
/// three lines, the relay URL, the room and the position, each ended by a line feed. Nothing
/// for anything else. Never fails.
std::optional<std::string> parseRoomPosition(std::string_view text, std::string_view relayURL,
                                             std::string_view room);

/// Where the receiver stands in its relay room: the position of the last envelope that it is
/// done with, and of every one before it, so that a reconnection or a restart asks the relay
/// only for what comes after. An envelope whose save failed stops it for the rest of the
/// connection, so that the relay brings that one back on the next. Kept in a file beside the
/// handled envelopes, for one relay URL and room; a file for another reads as no position.
///
/// Thread: one thread at a time.
class RoomPosition {
public:
    /// Reads `file` when it exists; a missing or unreadable file means no position yet.
    RoomPosition(std::filesystem::path file, std::string relayURL, std::string room);

    /// `room-position` in the folder of `handledEnvelopesFile`.
    static std::filesystem::path fileBeside(const std::filesystem::path& handledEnvelopesFile);

    /// The position to resume after; empty for the start of the room.
    const std::string& current() const { return m_position; }

    /// Follows one event and, for an envelope, what became of it. Returns true when the
    /// position moved (and was written to the file, as far as it could be: a file that cannot
    /// be written only costs a longer replay later).
    bool follow(const RelayEvent& event, const std::optional<Receipt>& receipt);

private:
    void save() const;

    std::filesystem::path m_file;
    std::string m_relayURL;
    std::string m_room;
    std::string m_position;
    /// An envelope of this connection was not done with: nothing after it counts yet.
    bool m_held = false;
};

}  // namespace quintarrow
