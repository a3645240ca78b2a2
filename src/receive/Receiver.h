#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/EncryptedEnvelope.h"
#include "protocol/RelayEvent.h"
#include "receive/ReceivedItem.h"

namespace quintarrow {

class HandledEnvelopes;

/// The parts of an item that the receiver saves or refuses; `item` is the item as a whole.
enum class ItemPart { item, html, rtf, image, file, transfer };

/// What became of a received envelope, or of one of its parts, in the order it happened.
namespace receive_outcome {

/// A link to show (nothing is saved for it).
struct Link {
    std::string url;
    std::string title;
    bool operator==(const Link&) const = default;
};
/// A text to show; a text that is only the link's address is not shown again.
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
/// The HTML, RTF, image or a file, saved as `name` in the output folder: `path` (absolute),
/// `size` bytes.
struct Saved {
    ItemPart part = ItemPart::file;
    std::string name;
    std::uint64_t size = 0;
    std::filesystem::path path;
    bool operator==(const Saved&) const = default;
};
/// What was not used, and why: the whole `item` (it could not be decrypted and read, `reason`
/// being the protocol's text, or it held nothing to show or save), a `transfer` announcement,
/// or a part. `name` is the part's name when it has one (the file's portable name, or the name
/// it was to be saved under), else empty.
struct Refused {
    ItemPart part = ItemPart::item;
    std::string name;
    std::string reason;
    /// It could not be saved (a full disk, a folder that went away): nothing of the item was
    /// kept nor recorded, and it is saved when the relay delivers it again.
    bool retry = false;
    bool operator==(const Refused&) const = default;
};
/// An envelope handled before, in this run or an earlier one: nothing was done.
struct Duplicate {
    bool operator==(const Duplicate&) const = default;
};
/// A message that the relay sent as an envelope but that cannot be read; `reason` says so.
struct Unreadable {
    std::string reason;
    bool operator==(const Unreadable&) const = default;
};
/// The envelope was handled, but its identifier could not be kept for later runs (this run
/// remembers it anyway); `reason` says why.
struct NotRemembered {
    std::string reason;
    bool operator==(const NotRemembered&) const = default;
};

}  // namespace receive_outcome

using ReceiveOutcome =
    std::variant<receive_outcome::Link, receive_outcome::Text, receive_outcome::Saved,
                 receive_outcome::Refused, receive_outcome::Duplicate, receive_outcome::Unreadable,
                 receive_outcome::NotRemembered>;

/// What became of one envelope, or of a message the relay sent as one.
struct Receipt {
    /// The envelope's identifier and sender (with the name the relay announced, if it did);
    /// both empty for a message that could not be read as an envelope.
    std::string id;
    RelayDevice sender;
    /// In the order it happened.
    std::vector<ReceiveOutcome> outcomes;
    /// The item, when it was decrypted and held something to show or save: what the clipboard
    /// and notifications are given.
    std::optional<ReceivedItem> item;

    /// Whether it counts as an item handled (saved, refused, or unreadable): all but a repeat.
    bool counts() const;
};

/// The receiver's decisions for the events of one relay connection, without printing anything:
/// skips envelopes already handled (`handled`, borrowed, may be null), decrypts each envelope
/// with the pairing code, saves files, images, HTML and RTF into the folder open as `folder`
/// (borrowed; it must stay open) without replacing anything, refuses what cannot be used and
/// goes on, then remembers the envelope as handled. An item's files are staged and put in place
/// only once all are written and the item is recorded (see `StagedItem`): an item that cannot be
/// saved is refused for now, not recorded, and saved whole when it comes again. Keeps the device
/// names the relay announces, for the senders. Thread: one thread at a time.
class Receiver {
public:
    /// `folderPath` names the folder open as `folder`; a relative path is taken from the
    /// current folder now, for the absolute paths of what is saved.
    Receiver(std::string pairingCode, int folder, const std::filesystem::path& folderPath,
             HandledEnvelopes* handled = nullptr);

    /// Learns device names from `connected`, `peer-joined` and `peer-left`. An envelope, or a
    /// notice of a message that is not one (`Notice::unreadableEnvelope`), gives what became of
    /// it; other events give nothing, as they are only reported. A `received` event's envelope
    /// is decrypted in its own storage, so it is taken over; the event is otherwise untouched.
    std::optional<Receipt> handle(RelayEvent& event);

    /// Handles one envelope (see the class).
    Receipt receive(EncryptedEnvelope envelope);

    /// Completes or removes what a receiver that stopped part-way through an item left in the
    /// folder; returns the names of the files it put in place. Call before the first item.
    std::vector<std::string> finishInterruptedSaves();

    /// The device `id`, with the name the relay announced for it (empty when it did not).
    RelayDevice device(const std::string& id) const;

private:
    void rememberNames(const RelayDevice& device);

    std::string m_pairingCode;
    int m_folder;
    std::filesystem::path m_absoluteFolder;
    HandledEnvelopes* m_handled;
    /// Device names as the relay announced them; kept after a device leaves, since what it
    /// sent may arrive later.
    std::map<std::string, std::string> m_deviceNames;
};

}  // namespace quintarrow
