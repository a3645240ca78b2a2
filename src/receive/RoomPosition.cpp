/*
 * Remembers how far a relay room has been worked through, in memory and in a small text file. The
 * constructor loads a stored position if its relay URL and room match; follow() then takes each
 * event with its receipt, moves the position on and has save() replace the file. A refusal marked
 * for retry sets m_held, which freezes the position until the next Connected event.
 */
#include "receive/RoomPosition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/FileDescriptor.h"
#include "platform/FileReading.h"
#include "protocol/RelayMessages.h"

namespace quintarrow {

namespace {

/// The state file is small; anything larger is not one of ours.
constexpr std::size_t fileLimit = 16 * 1024;

bool notDone(const ReceiveOutcome& outcome) {
    const auto* refused = std::get_if<receive_outcome::Refused>(&outcome);
    return refused != nullptr && refused->retry;
}

}  // namespace

std::optional<std::string> parseRoomPosition(std::string_view text, std::string_view relayURL,
                                             std::string_view room) {
    std::string_view lines[3];
    for (auto& line : lines) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
    }
    if (!text.empty() || lines[0] != relayURL || lines[1] != room ||
        lines[2].size() > relayPositionLimit) {
        return std::nullopt;
    }
    return std::string(lines[2]);
}

RoomPosition::RoomPosition(std::filesystem::path file, std::string relayURL, std::string room)
    : m_file(std::move(file)), m_relayURL(std::move(relayURL)), m_room(std::move(room)) {
    // Without a position the relay sends the whole room, and the handled envelopes skip repeats.
    if (const auto bytes = readWholeFile(m_file, fileLimit)) {
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        m_position = parseRoomPosition(text, m_relayURL, m_room).value_or("");
    }
}

std::filesystem::path RoomPosition::fileBeside(const std::filesystem::path& handledEnvelopesFile) {
    return handledEnvelopesFile.parent_path() / "room-position";
}

bool RoomPosition::follow(const RelayEvent& event, const std::optional<Receipt>& receipt) {
    if (std::holds_alternative<relay_event::Connected>(event)) {
        m_held = false;
        return false;
    }
    const auto* received = std::get_if<relay_event::Received>(&event);
    if (received == nullptr || !receipt) return false;
    // Checked before the position moves, so a failed envelope does not pass itself: if the one at
    // 7 must be retried, the position stays before it even when 8 and 9 succeed.
    if (std::any_of(receipt->outcomes.begin(), receipt->outcomes.end(), notDone)) m_held = true;
    if (m_held || received->position.empty() || received->position == m_position) return false;
    m_position = received->position;
    save();
    return true;
}

void RoomPosition::save() const {
    // Replaced whole, so that a crash leaves the old position or the new one.
    const auto temporary = m_file.string() + ".new";
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.get() < 0) return;
    const std::string text = m_relayURL + '\n' + m_room + '\n' + m_position + '\n';
    // A short write counts as a failure: the rename is skipped and the previous file stays as it
    // was.
    if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(temporary.c_str(), m_file.c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
}

}  // namespace quintarrow
