/*
 * Turns relay events and receipts into readable lines or one-line JSON objects. As a rule a report
 * builds both forms and hands them to `write`, which picks one. Duplicates, an identifier that
 * could not be remembered and the end of the connection go round it: the first is told only in
 * JSON, the other two go to the error stream in either mode. The last failure is kept between
 * calls, because the end of the connection is reported separately and later.
 */
#include "receive/ReceiveReport.h"

#include <boost/json.hpp>
#include <utility>
#include <variant>

#include "receive/ReceivedFile.h"

namespace quintarrow {
namespace {

namespace json = boost::json;
using namespace receive_outcome;

constexpr const char* connectedLine = "Connected to the relay; waiting for items.";

// An empty name leaves the key out, so a reader of the JSON tests whether `name` is there, not
// whether it is empty.
json::object deviceJson(const RelayDevice& device) {
    json::object object{{"id", device.id}};
    if (!device.name.empty()) object.emplace("name", device.name);
    return object;
}

/// One line of `--json`: {"event":EVENT, …fields}.
std::string eventJson(const char* event, json::object fields) {
    // `event` goes in first and `emplace` leaves an existing key alone, so a field of the same
    // name could not replace it.
    json::object object{{"event", event}};
    for (auto& [key, value] : fields) object.emplace(key, std::move(value));
    return json::serialize(object);
}

/// The `kind` of a part in JSON lines and the start of its saved line.
const char* partName(ItemPart part) {
    switch (part) {
        case ItemPart::item:
            return "item";
        case ItemPart::html:
            return "html";
        case ItemPart::rtf:
            return "rtf";
        case ItemPart::image:
            return "image";
        case ItemPart::file:
            return "file";
        case ItemPart::transfer:
            return "transfer";
    }
    return "item";
}

/// What a refusal's line calls what was refused: "an item", "the file NAME", ….
std::string refusedThing(const Refused& refused) {
    switch (refused.part) {
        case ItemPart::item:
            return "an item";
        case ItemPart::transfer:
            return "a transfer announcement";
        default:
            break;
    }
    // An image refused for bad content has no name and reads "an image"; a file called a.txt reads
    // "the file a.txt". The name is escaped because it derives from what the sender sent.
    if (refused.name.empty()) return std::string("an ") + partName(refused.part);
    return std::string("the ") + partName(refused.part) + " " + printableLine(refused.name);
}

}  // namespace

ReceiveReport::ReceiveReport(std::ostream& out, std::ostream& err, bool json,
                             std::filesystem::path folder)
    : m_out(out), m_err(err), m_json(json), m_folder(std::move(folder)) {}

// `toErr` counts only for readable lines: in JSON mode everything given here goes to `m_out`, so a
// program follows one stream. `std::endl` flushes each line, so that a reader on a pipe sees an
// event when it happens, not when a buffer fills.
void ReceiveReport::write(const std::string& jsonLine, const std::string& line, bool toErr) {
    if (m_json) {
        m_out << jsonLine << std::endl;
    } else {
        (toErr ? m_err : m_out) << line << std::endl;
    }
}

void ReceiveReport::report(const RelayEvent& event) {
    using namespace relay_event;
    if (const auto* connected = std::get_if<Connected>(&event)) {
        json::array peers;
        for (const auto& peer : connected->peers) peers.push_back(deviceJson(peer));
        write(eventJson("connected", {{"peers", std::move(peers)}}), connectedLine, false);
    } else if (const auto* lost = std::get_if<Disconnected>(&event)) {
        write(eventJson("disconnected", {{"reason", lost->reason}}),
              "Disconnected from the relay: " + printableLine(lost->reason), true);
    } else if (const auto* again = std::get_if<Reconnecting>(&event)) {
        write(eventJson("reconnecting", {{"attempt", again->attempt},
                                         {"delayMilliseconds", again->delayMilliseconds}}),
              "Reconnecting in " + std::to_string(again->delayMilliseconds) + " ms (attempt " +
                  std::to_string(again->attempt) + ").",
              true);
    } else if (const auto* notice = std::get_if<Notice>(&event)) {
        // The receiver answers this same notice with an `Unreadable` outcome, which the other
        // `report` writes; going on here would tell it twice.
        if (notice->unreadableEnvelope) return;
        write(eventJson("notice", {{"message", notice->message}}),
              "Refused: " + printableLine(notice->message), true);
    } else if (const auto* failed = std::get_if<Failed>(&event)) {
        // Kept in both modes, since `reportEnded` and `lastFailure` need it after the event is
        // gone. A later failure replaces it; a reconnection does not clear it.
        m_lastFailure = failed->message;
        write(eventJson("failed", {{"message", failed->message}}),
              "The relay reported: " + printableLine(failed->message), true);
    }
}

void ReceiveReport::report(const Receipt& receipt) {
    const std::string from = "from " + printableLine(receipt.sender.id);
    auto itemJson = [&](const char* event, json::object fields) {
        json::object all{{"id", receipt.id}, {"sender", deviceJson(receipt.sender)}};
        for (auto& [key, value] : fields) all.emplace(key, std::move(value));
        return eventJson(event, std::move(all));
    };
    for (const ReceiveOutcome& outcome : receipt.outcomes) {
        if (const auto* link = std::get_if<Link>(&outcome)) {
            std::string line = "link: " + printableLine(link->url);
            // A title that only repeats the address adds nothing for a person and is left out; the
            // JSON line carries `title` even then.
            if (!link->title.empty() && link->title != link->url) {
                line += " (" + printableLine(link->title) + ")";
            }
            write(itemJson("item", {{"kind", "link"},
                                    {"url", link->url},
                                    {"title", link->title},
                                    {"size", link->url.size()}}),
                  line, false);
        } else if (const auto* text = std::get_if<Text>(&outcome)) {
            write(itemJson("item",
                           {{"kind", "text"}, {"text", text->text}, {"size", text->text.size()}}),
                  "text: " + printableLine(text->text), false);
        } else if (const auto* saved = std::get_if<Saved>(&outcome)) {
            const char* kind = partName(saved->part);
            // The two forms show different paths: JSON gives the one in the receipt, while the
            // readable line joins the constructor's folder with the name used. With folder `in`
            // and name `a (1).txt` it reads "file: in/a (1).txt".
            write(itemJson("item", {{"kind", kind},
                                    {"name", saved->name},
                                    {"size", saved->size},
                                    {"path", saved->path.string()}}),
                  std::string(kind) + ": " + printableLine((m_folder / saved->name).string()),
                  false);
        } else if (const auto* refused = std::get_if<Refused>(&outcome)) {
            json::object fields{{"reason", refused->reason}};
            if (!refused->name.empty()) fields.emplace("name", refused->name);
            if (refused->retry) fields.emplace("retry", true);
            // The reason an item as a whole was refused may come from the protocol's reading of
            // the payload; the others are the receiver's own texts and the file system's.
            const std::string why =
                refused->part == ItemPart::item ? printableLine(refused->reason) : refused->reason;
            write(itemJson("refused", std::move(fields)),
                  "Refused " + refusedThing(*refused) + " " + from + ": " + why +
                      (refused->retry ? " It is saved when the relay delivers it again." : ""),
                  true);
        } else if (std::holds_alternative<Duplicate>(outcome)) {
            // A repeat was already handled, so people are told nothing; `write` would print a line
            // for them, hence the direct output.
            if (m_json) m_out << itemJson("duplicate", {}) << std::endl;
        } else if (const auto* unreadable = std::get_if<Unreadable>(&outcome)) {
            // Uses `eventJson` rather than `itemJson`, because the receiver fills in no identifier
            // or sender for an envelope that could not be read.
            write(eventJson("refused", {{"reason", unreadable->reason}}),
                  "Refused: " + printableLine(unreadable->reason), true);
        } else if (const auto* forgotten = std::get_if<NotRemembered>(&outcome)) {
            m_err << "quintarrow receive: " << printableLine(forgotten->reason) << std::endl;
        }
    }
}

void ReceiveReport::reportNotOnClipboard(const ReceivedItem& item, const std::string& reason) {
    const std::string message = "Not put on the clipboard: " + reason + ".";
    // `clipboard` set to false lets a program tell this notice from the relay's own, which carry
    // only a message.
    write(eventJson("notice", {{"id", item.id},
                               {"sender", deviceJson(item.sender)},
                               {"clipboard", false},
                               {"message", message}}),
          "quintarrow receive: the item from " + printableLine(item.sender.id) +
              " was received but not put on the clipboard: " + printableLine(reason) + ".",
          true);
}

void ReceiveReport::reportEnded() {
    m_err << "quintarrow receive: the relay ended the connection"
          << (m_lastFailure ? ": " + printableLine(*m_lastFailure) : ".") << std::endl;
}

}  // namespace quintarrow
