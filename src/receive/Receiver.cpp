/*
 * Turns relay events into receipts: device names are noted for later, and an envelope is
 * decrypted, its parts staged, its identifier recorded and the staged files put in place. That
 * order matters: recording comes after everything is staged and before files get their final
 * names, so an interruption leaves either an unrecorded envelope, to be handled afresh when it
 * comes again, or a recorded one whose files can still be finished. A part with bad content is
 * refused alone, while a failure to stage undoes the whole item.
 */
#include "receive/Receiver.h"

#include <exception>
#include <span>
#include <string_view>
#include <utility>

#include "platform/PortableName.h"
#include "protocol/Base64Url.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/QuintarrowProtocolError.h"
#include "receive/HandledEnvelopes.h"
#include "receive/ReceivedFile.h"
#include "receive/StagedItem.h"

namespace quintarrow {
namespace {

using namespace receive_outcome;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The bytes of base64url text that `base64urlDecodedLength` accepted, decoded a piece at a
/// time, so that a large file is never held decoded as well.
class Base64urlPieces {
public:
    // Views the text without copying it, so the text must stay alive and unchanged until the last
    // piece is read.
    explicit Base64urlPieces(std::string_view text) : m_text(text) {}

    std::span<const std::uint8_t> operator()() {
        const std::string_view piece = m_text.substr(m_read, pieceCharacters);
        m_read += piece.size();
        // Four characters carry three bytes, and a rest of 2 or 3 carries 1 or 2: 10 characters
        // give 6 + 1 = 7 bytes, a full piece of 1048576 gives 786432. Once the text is used up the
        // piece is empty, and so is the span returned, which ends the file.
        m_bytes.resize(piece.size() / 4 * 3 + (piece.size() % 4 == 0 ? 0 : piece.size() % 4 - 1));
        decodeCheckedBase64url(piece, m_bytes.data());
        return m_bytes;
    }

private:
    static constexpr std::size_t pieceCharacters = 1024 * 1024;  // a multiple of 4
    std::string_view m_text;
    std::size_t m_read = 0;
    std::vector<std::uint8_t> m_bytes;
};

}  // namespace

// Only a receipt holding a lone duplicate does not count; a refusal does.
bool Receipt::counts() const {
    return !(outcomes.size() == 1 && std::holds_alternative<Duplicate>(outcomes.front()));
}

// The path is made absolute once, here, so that saved paths stay right if the working directory
// changes. `handled` may be null: then no repeat is noticed and nothing is recorded.
Receiver::Receiver(std::string pairingCode, int folder, const std::filesystem::path& folderPath,
                   HandledEnvelopes* handled)
    : m_pairingCode(std::move(pairingCode)),
      m_folder(folder),
      m_absoluteFolder(std::filesystem::absolute(folderPath).lexically_normal()),
      m_handled(handled) {}

RelayDevice Receiver::device(const std::string& id) const {
    const auto known = m_deviceNames.find(id);
    return {id, known == m_deviceNames.end() ? std::string() : known->second};
}

void Receiver::rememberNames(const RelayDevice& device) {
    // Bounded like everything else from the network: a relay announcing devices without end
    // costs at most this much.
    if (m_deviceNames.size() >= 1000 && !m_deviceNames.contains(device.id)) return;
    m_deviceNames[device.id] = device.name;
}

std::optional<Receipt> Receiver::handle(RelayEvent& event) {
    using namespace relay_event;
    if (const auto* connected = std::get_if<Connected>(&event)) {
        for (const auto& peer : connected->peers) rememberNames(peer);
    } else if (const auto* joined = std::get_if<PeerJoined>(&event)) {
        rememberNames(joined->device);
    } else if (const auto* left = std::get_if<PeerLeft>(&event)) {
        // The name is kept, not dropped, as an envelope from that device may still be handled
        // afterwards.
        rememberNames(left->device);
    } else if (const auto* notice = std::get_if<Notice>(&event)) {
        if (notice->unreadableEnvelope) return Receipt{.outcomes = {Unreadable{notice->message}}};
    } else if (auto* received = std::get_if<Received>(&event)) {
        return receive(std::move(received->envelope));
    }
    return std::nullopt;
}

Receipt Receiver::receive(EncryptedEnvelope envelope) {
    Receipt receipt{.id = envelope.id, .sender = device(envelope.sender)};
    std::vector<ReceiveOutcome>& outcomes = receipt.outcomes;
    if (m_handled && m_handled->contains(envelope.id)) {
        // Only authenticated identifiers are remembered, so this is the same item again.
        outcomes.emplace_back(Duplicate{});
        return receipt;
    }
    ReceivedItem item{.id = envelope.id, .sender = receipt.sender};
    try {
        // Only the ciphertext is taken from the envelope; its header fields stay.
        item.payload = QuintarrowCrypto::decrypt(std::move(envelope), m_pairingCode);
    } catch (const QuintarrowProtocolError& error) {
        // Returns before anything is recorded: a stored identifier from an envelope that failed to
        // decrypt would make a genuine one bearing it look like a duplicate.
        outcomes.emplace_back(Refused{ItemPart::item, "", error.what()});
        return receipt;
    }
    ClipboardPayload& payload = item.payload;
    auto refuse = [&](ItemPart part, const std::string& name, const std::string& why) {
        outcomes.emplace_back(Refused{part, name, why});
    };
    // What is to be saved, in order, with its part and decoded size; written to staging names
    // until one cannot be.
    struct Staged {
        ItemPart part;
        std::string name;
        std::uint64_t size;
    };
    StagedItem staging(m_folder, receipt.id);
    std::vector<Staged> staged;
    std::optional<Refused> unsaved;
    // After the first failure this does nothing, as the whole item will be undone anyway. Such a
    // failure is marked for retry, unlike a refusal for bad content, which the same envelope would
    // only meet again.
    auto stage = [&](ItemPart part, const std::string& name, std::uint64_t size,
                     const FilePieces& pieces) {
        if (unsaved) return;
        try {
            staging.add(name, pieces);
            staged.push_back({part, name, size});
        } catch (const std::exception& error) {
            unsaved = Refused{part, name, error.what(), true};
        }
    };

    // Set for each kind of content present, even when it is refused, so that only a payload with
    // none of them gets the refusal of the whole item below.
    bool shown = false;
    if (payload.bookmark) {
        outcomes.emplace_back(Link{payload.bookmark->url, payload.bookmark->title});
        shown = true;
    }
    if (payload.text && !(payload.bookmark && *payload.text == payload.bookmark->url)) {
        outcomes.emplace_back(Text{*payload.text});
        shown = true;
    }
    if (payload.html) {
        stage(ItemPart::html, "shared.html", payload.html->size(),
              onePiece(bytesOf(*payload.html)));
        shown = true;
    }
    if (payload.rtf) {
        stage(ItemPart::rtf, "shared.rtf", payload.rtf->size(), onePiece(bytesOf(*payload.rtf)));
        shown = true;
    }
    if (payload.png) {
        shown = true;
        if (const auto size = base64urlDecodedLength(*payload.png)) {
            stage(ItemPart::image, "shared-image.png", *size, Base64urlPieces(*payload.png));
        } else {
            refuse(ItemPart::image, "", "its content is not valid base64url.");
        }
    }
    // Gives the loop an object to refer to when there are no files; a temporary would turn the
    // other branch into a copy, and the swap below would free only that copy.
    std::vector<PortableClipboardEntry> noFiles;
    for (auto& entry : payload.files ? *payload.files : noFiles) {
        shown = true;
        // Made portable again here: the sender's word that it already is counts for nothing.
        const std::string name = portableName(entry.name);
        // The length is known before decoding, so a wrong one is refused without staging. A
        // negative announced size is tested before the cast, which would turn -1 into
        // 18446744073709551615.
        const auto size = base64urlDecodedLength(entry.content);
        if (!size) {
            refuse(ItemPart::file, name, "its content is not valid base64url.");
        } else if (entry.size < 0 || *size != static_cast<std::uint64_t>(entry.size)) {
            refuse(ItemPart::file, name,
                   "its content is " + std::to_string(*size) + " bytes, not the " +
                       std::to_string(entry.size) + " it announces.");
        } else {
            stage(ItemPart::file, name, *size, Base64urlPieces(entry.content));
        }
        // Staged or not, the content is of no further use; a large file is not kept.
        std::string().swap(entry.content);
    }
    if (payload.transfer) {
        refuse(ItemPart::transfer, "", "transfers are not supported here.");
        shown = true;
    }
    if (!shown) refuse(ItemPart::item, "", "it holds nothing to show or save.");

    if (!unsaved && !staged.empty()) {
        try {
            staging.prepare();
        } catch (const std::exception& error) {
            unsaved = Refused{ItemPart::item, "", error.what(), true};
        }
    }
    if (unsaved) {
        // Not done: nothing of it is kept or recorded, and all of it is shown when it comes again.
        staging.discard();
        // Links and texts would otherwise be reported now and again at the next delivery; refusals
        // of single parts stay in the receipt.
        std::erase_if(outcomes, [](const ReceiveOutcome& outcome) {
            return std::holds_alternative<Link>(outcome) || std::holds_alternative<Text>(outcome);
        });
        outcomes.emplace_back(std::move(*unsaved));
        return receipt;
    }
    try {
        if (m_handled) {
            try {
                // Failing to record does not stop the save: it only adds an outcome, and the files
                // are still put in place.
                m_handled->remember(receipt.id);
            } catch (const std::exception& error) {
                outcomes.emplace_back(NotRemembered{error.what()});
            }
        }
        const std::vector<std::string> names =
            staged.empty() ? std::vector<std::string>() : staging.commit();
        for (std::size_t index = 0; index < names.size(); ++index) {
            // `names` is read in the order of staging, so one index serves both. The name used can
            // differ from the staged one, such as `a (1).txt` for `a.txt`.
            const Staged& part = staged[index];
            auto path = m_absoluteFolder / names[index];
            outcomes.emplace_back(Saved{part.part, names[index], part.size, path});
            if (part.part == ItemPart::html) item.savedHtml = path;
            if (part.part == ItemPart::rtf) item.savedRtf = path;
            if (part.part == ItemPart::image) item.savedImage = path;
            if (part.part == ItemPart::file) item.savedFiles.push_back(std::move(path));
        }
    } catch (const std::exception& error) {
        // Recorded, and left staged: the next start puts the rest in place.
        outcomes.emplace_back(Refused{ItemPart::item, "", error.what()});
    }
    // The item is passed on even when some parts were refused or putting the files in place
    // failed.
    if (shown) receipt.item = std::move(item);
    return receipt;
}

std::vector<std::string> Receiver::finishInterruptedSaves() {
    // A recorded identifier marks a save that had passed the recording step. Without a record the
    // answer is false for each one.
    return StagedItem::finishInterrupted(
        m_folder, [this](const std::string& id) { return m_handled && m_handled->contains(id); });
}

}  // namespace quintarrow
