#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "protocol/RelayEvent.h"
#include "receive/ReceivedItem.h"
#include "receive/Receiver.h"

namespace quintarrow {

/// What `quintarrow receive` says about a relay connection and what arrives through it: lines
/// for people, what was received on `out` and what was refused or went wrong on `err`, with
/// everything that came from the network escaped (`printableLine`); or, with `json`, one JSON
/// object per event on `out` (but for an identifier that could not be kept, which goes to
/// `err` either way). Thread: one thread at a time.
class ReceiveReport {
public:
    /// Saved paths are shown in the folder as `folder` names it.
    ReceiveReport(std::ostream& out, std::ostream& err, bool json, std::filesystem::path folder);

    /// Reports `connected`, `disconnected`, `reconnecting`, `notice` and `failed`; other events
    /// (and a notice of an unreadable envelope, which the receiver turns into a receipt) say
    /// nothing here.
    void report(const RelayEvent& event);

    /// Reports what became of an envelope, in the order it happened.
    void report(const Receipt& receipt);

    /// Says that an item was received but is not on the desktop clipboard, and why: a `notice`
    /// with the item's id and `"clipboard": false` with `--json`, else a line on `err`.
    void reportNotOnClipboard(const ReceivedItem& item, const std::string& reason);

    /// Says on `err` that the relay ended the connection, with the reason of the last `failed`
    /// event when there was one.
    void reportEnded();

    /// The text of the last `failed` event, the reason a stream that ends was ended for.
    const std::optional<std::string>& lastFailure() const { return m_lastFailure; }

private:
    /// Writes the event's JSON object with `--json`, else `line` (to `err` when `toErr`).
    void write(const std::string& jsonLine, const std::string& line, bool toErr);

    std::ostream& m_out;
    std::ostream& m_err;
    bool m_json;
    std::filesystem::path m_folder;
    std::optional<std::string> m_lastFailure;
};

}  // namespace quintarrow
