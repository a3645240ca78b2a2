#include "app/ReceiveCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "app/CommandLine.h"
#include "client/RelayClient.h"
#include "clipboard/ClipboardOwner.h"
#include "platform/FileDescriptor.h"
#include "platform/FileUrl.h"
#include "platform/PortableName.h"
#include "protocol/Base64Url.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/QuintarrowProtocolError.h"
#include "protocol/Utf8.h"
#include "receive/DesktopNotifier.h"
#include "receive/HandledEnvelopes.h"
#include "settings/RelaySettings.h"
#include "settings/ShareError.h"
#include "ui/qt/DisplayProbe.h"
#include "ui/qt/QtMainThreadExecutor.h"

namespace quintarrow {

const char* const receiveCommandHelp =
    "Usage: quintarrow receive [--out DIR] [--count N] [--json] [--clipboard] [--notify]\n"
    "\n"
    "Joins the relay room of the saved settings (see 'quintarrow config') and decrypts what\n"
    "arrives. Texts and links are printed, one line each (\"text: …\", \"link: URL (TITLE)\"),\n"
    "with line breaks and other control characters written as \\n, \\t, \\xNN and a backslash\n"
    "as \\\\. Files are saved under their portable names, images as shared-image.png and HTML\n"
    "as shared.html (its plain text, when sent, is printed); an existing file is never\n"
    "replaced: the new one becomes \"name (1).ext\", \"name (2).ext\", …. Each saved path is\n"
    "printed. Items that cannot be used (not for this pairing code, malformed, a file whose\n"
    "content does not match its size) are reported on standard error and receiving goes on.\n"
    "Each item is handled once: what the relay delivers again, also after a restart, is\n"
    "skipped (the identifiers handled are kept in $XDG_STATE_HOME/quintarrow/).\n"
    "\n"
    "  --out DIR     where to save files (default: the current folder; it must exist)\n"
    "  --count N     end after N items, saved or refused (for scripts)\n"
    "  --json        one JSON object per event on standard output (for scripts)\n"
    "  --clipboard   put each item on the desktop clipboard, in every form it carries;\n"
    "                other programs can paste it while this command runs\n"
    "  --notify      show a desktop notification for each item\n"
    "\n"
    "\"Connected to the relay; waiting for items.\" is printed on each connection. Ctrl+C\n"
    "(SIGINT) or SIGTERM ends it with status 0; a relay that ends the connection for good\n"
    "(a rejected token, an unverifiable certificate) ends it with status 1.\n";

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr const char* connectedLine = "Connected to the relay; waiting for items.";

json::object deviceJson(const RelayDevice& device) {
    json::object object{{"id", device.id}};
    if (!device.name.empty()) object.emplace("name", device.name);
    return object;
}

/// One line of `--json`: {"event":EVENT, …fields}.
std::string eventJson(const char* event, json::object fields) {
    json::object object{{"event", event}};
    for (auto& [key, value] : fields) object.emplace(key, std::move(value));
    return json::serialize(object);
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The bytes of base64url text that `base64urlDecodedLength` accepted, decoded a piece at a
/// time, so that a large file is never held decoded as well.
class Base64urlPieces {
public:
    explicit Base64urlPieces(std::string_view text) : m_text(text) {}

    std::span<const std::uint8_t> operator()() {
        const std::string_view piece = m_text.substr(m_read, pieceCharacters);
        m_read += piece.size();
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

std::uint64_t parseCount(const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        error != std::errc() || stop != end || value == 0) {
        throw UsageError("--count takes a whole number above 0; '" + text + "' is not one.");
    }
    return value;
}

/// At most 160 bytes of `text` (cut at a character boundary, "…" added), line breaks kept.
std::string shortened(const std::string& text) {
    constexpr std::size_t limit = 160;
    if (text.size() <= limit) return text;
    return std::string(utf8Prefix(text, limit)) + "…";
}

}  // namespace

ReceiveCommandOptions parseReceiveCommand(std::span<const std::string> arguments) {
    ReceiveCommandOptions options;
    OptionReader reader(arguments);
    while (reader.next()) {
        const auto& name = reader.name();
        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--out") {
            options.outputFolder = reader.value();
            if (options.outputFolder.empty()) throw UsageError("--out needs a folder.");
        } else if (name == "--count") {
            options.count = parseCount(reader.value());
        } else if (name == "--json") {
            options.json = true;
        } else if (name == "--clipboard") {
            options.clipboard = true;
        } else if (name == "--notify") {
            options.notify = true;
        } else {
            throw UsageError("unknown option '" + name + "'.");
        }
    }
    return options;
}

ReceivedItemHandler::ReceivedItemHandler(std::string pairingCode, int folder,
                                         std::filesystem::path folderPath, std::ostream& out,
                                         std::ostream& err, Options options)
    : m_pairingCode(std::move(pairingCode)),
      m_folder(folder),
      m_folderPath(std::move(folderPath)),
      m_absoluteFolder(std::filesystem::absolute(m_folderPath).lexically_normal()),
      m_out(out),
      m_err(err),
      m_options(std::move(options)) {}

void ReceivedItemHandler::report(const std::string& jsonLine, const std::string& line, bool toErr) {
    if (m_options.json) {
        m_out << jsonLine << std::endl;
    } else {
        (toErr ? m_err : m_out) << line << std::endl;
    }
}

RelayDevice ReceivedItemHandler::device(const std::string& id) const {
    const auto known = m_deviceNames.find(id);
    return {id, known == m_deviceNames.end() ? std::string() : known->second};
}

void ReceivedItemHandler::rememberNames(const RelayDevice& device) {
    // Bounded like everything else from the network: a relay announcing devices without end
    // costs at most this much.
    if (m_deviceNames.size() >= 1000 && !m_deviceNames.contains(device.id)) return;
    m_deviceNames[device.id] = device.name;
}

bool ReceivedItemHandler::handle(RelayEvent event) {
    using namespace relay_event;
    if (const auto* connected = std::get_if<Connected>(&event)) {
        json::array peers;
        for (const auto& peer : connected->peers) {
            rememberNames(peer);
            peers.push_back(deviceJson(peer));
        }
        report(eventJson("connected", {{"peers", std::move(peers)}}), connectedLine, false);
    } else if (const auto* joined = std::get_if<PeerJoined>(&event)) {
        rememberNames(joined->device);
    } else if (const auto* left = std::get_if<PeerLeft>(&event)) {
        rememberNames(left->device);
    } else if (const auto* lost = std::get_if<Disconnected>(&event)) {
        report(eventJson("disconnected", {{"reason", lost->reason}}),
               "Disconnected from the relay: " + printableLine(lost->reason), true);
    } else if (const auto* again = std::get_if<Reconnecting>(&event)) {
        report(eventJson("reconnecting", {{"attempt", again->attempt},
                                          {"delayMilliseconds", again->delayMilliseconds}}),
               "Reconnecting in " + std::to_string(again->delayMilliseconds) + " ms (attempt " +
                   std::to_string(again->attempt) + ").",
               true);
    } else if (const auto* notice = std::get_if<Notice>(&event)) {
        const bool unreadableItem = notice->message == relay_text::unreadableEnvelope;
        report(eventJson(unreadableItem ? "refused" : "notice",
                         {{unreadableItem ? "reason" : "message", notice->message}}),
               "Refused: " + printableLine(notice->message), true);
        return unreadableItem;
    } else if (const auto* failed = std::get_if<Failed>(&event)) {
        m_lastFailure = failed->message;
        report(eventJson("failed", {{"message", failed->message}}),
               "The relay reported: " + printableLine(failed->message), true);
    } else if (auto* received = std::get_if<Received>(&event)) {
        return receive(std::move(received->envelope));
    }
    return false;
}

bool ReceivedItemHandler::receive(EncryptedEnvelope envelope) {
    const RelayDevice sender = device(envelope.sender);
    auto itemJson = [&](const char* event, json::object fields) {
        json::object all{{"id", envelope.id}, {"sender", deviceJson(sender)}};
        for (auto& [key, value] : fields) all.emplace(key, std::move(value));
        return eventJson(event, std::move(all));
    };
    if (m_options.handled && m_options.handled->contains(envelope.id)) {
        // Only authenticated identifiers are remembered, so this is the same item again.
        if (m_options.json) m_out << itemJson("duplicate", {}) << std::endl;
        return false;
    }
    const std::string from = "from " + printableLine(envelope.sender);
    ReceivedItem item{.id = envelope.id, .sender = sender};
    try {
        // Only the ciphertext is taken from the envelope; its header fields stay.
        item.payload = QuintarrowCrypto::decrypt(std::move(envelope), m_pairingCode);
    } catch (const QuintarrowProtocolError& error) {
        report(itemJson("refused", {{"reason", error.what()}}),
               "Refused an item " + from + ": " + printableLine(error.what()), true);
        return true;
    }
    ClipboardPayload& payload = item.payload;
    auto refuse = [&](const std::string& what, const std::string& name, const std::string& why) {
        json::object fields{{"reason", why}};
        if (!name.empty()) fields.emplace("name", name);
        report(itemJson("refused", std::move(fields)), "Refused " + what + " " + from + ": " + why,
               true);
    };
    auto trySave = [&](const char* kind, const std::string& name, std::size_t size,
                       const FilePieces& pieces) -> std::optional<std::filesystem::path> {
        try {
            const std::filesystem::path saved = saveWithoutOverwriting(m_folder, name, pieces);
            const auto path = m_absoluteFolder / saved;
            report(itemJson("item", {{"kind", kind},
                                     {"name", saved.string()},
                                     {"size", size},
                                     {"path", path.string()}}),
                   std::string(kind) + ": " + printableLine((m_folderPath / saved).string()),
                   false);
            return path;
        } catch (const std::exception& error) {
            refuse(std::string("the ") + kind + " " + printableLine(name), name, error.what());
            return std::nullopt;
        }
    };

    bool shown = false;
    if (payload.bookmark) {
        const auto& [title, url] = *payload.bookmark;
        std::string line = "link: " + printableLine(url);
        if (!title.empty() && title != url) line += " (" + printableLine(title) + ")";
        report(itemJson("item",
                        {{"kind", "link"}, {"url", url}, {"title", title}, {"size", url.size()}}),
               line, false);
        shown = true;
    }
    if (payload.text && !(payload.bookmark && *payload.text == payload.bookmark->url)) {
        report(
            itemJson("item",
                     {{"kind", "text"}, {"text", *payload.text}, {"size", payload.text->size()}}),
            "text: " + printableLine(*payload.text), false);
        shown = true;
    }
    if (payload.html) {
        item.savedHtml =
            trySave("html", "shared.html", payload.html->size(), onePiece(bytesOf(*payload.html)));
        shown = true;
    }
    if (payload.rtf) {
        item.savedRtf =
            trySave("rtf", "shared.rtf", payload.rtf->size(), onePiece(bytesOf(*payload.rtf)));
        shown = true;
    }
    if (payload.png) {
        shown = true;
        if (const auto size = base64urlDecodedLength(*payload.png)) {
            item.savedImage =
                trySave("image", "shared-image.png", *size, Base64urlPieces(*payload.png));
        } else {
            refuse("an image", "", "its content is not valid base64url.");
        }
    }
    std::vector<PortableClipboardEntry> noFiles;
    for (auto& entry : payload.files ? *payload.files : noFiles) {
        shown = true;
        // Made portable again here: the sender's word that it already is counts for nothing.
        const std::string name = portableName(entry.name);
        const auto size = base64urlDecodedLength(entry.content);
        if (!size) {
            refuse("the file " + printableLine(name), name, "its content is not valid base64url.");
        } else if (entry.size < 0 || *size != static_cast<std::uint64_t>(entry.size)) {
            refuse("the file " + printableLine(name), name,
                   "its content is " + std::to_string(*size) + " bytes, not the " +
                       std::to_string(entry.size) + " it announces.");
        } else if (auto path = trySave("file", name, *size, Base64urlPieces(entry.content))) {
            item.savedFiles.push_back(std::move(*path));
        }
        // Saved or not, the content is of no further use; a large file is not kept.
        std::string().swap(entry.content);
    }
    if (payload.transfer) {
        refuse("a transfer announcement", "", "transfers are not supported here.");
        shown = true;
    }
    if (!shown) refuse("an item", "", "it holds nothing to show or save.");

    if (m_options.handled) {
        try {
            m_options.handled->remember(envelope.id);
        } catch (const std::exception& error) {
            m_err << "quintarrow receive: " << printableLine(error.what()) << std::endl;
        }
    }
    if (shown && m_options.onItem) m_options.onItem(item);
    return true;
}

std::vector<std::pair<std::string, std::string>> clipboardRepresentations(
    const ReceivedItem& item) {
    const ClipboardPayload& payload = item.payload;
    std::vector<std::pair<std::string, std::string>> offered;
    std::string uris;
    for (const auto& path : item.savedFiles) uris += std::string(fileURL(path).buffer()) + "\r\n";
    // A link that names a file would have a paste in a file manager take a file of this
    // machine that the sender chose; it goes as text only.
    if (payload.bookmark && !payload.bookmark->url.starts_with("file:") &&
        payload.bookmark->url.find_first_of("\r\n") == std::string::npos) {
        uris = payload.bookmark->url + "\r\n" + uris;
    }
    if (payload.png && item.savedImage) {
        if (auto image = decodeBase64url(*payload.png)) {
            offered.emplace_back("image/png", std::string(image->begin(), image->end()));
        }
    }
    if (payload.html) offered.emplace_back("text/html", *payload.html);
    if (payload.rtf) offered.emplace_back("text/rtf", *payload.rtf);
    if (!uris.empty()) offered.emplace_back("text/uri-list", uris);
    std::optional<std::string> text = payload.text;
    if (!text && payload.bookmark) text = payload.bookmark->url;
    if (!text && item.savedFiles.size() == 1) text = item.savedFiles.front().string();
    if (text) {
        offered.emplace_back("text/plain;charset=utf-8", *text);
        offered.emplace_back("text/plain", *text);
    }
    return offered;
}

std::pair<std::string, std::string> notificationText(const ReceivedItem& item) {
    const ClipboardPayload& payload = item.payload;
    std::vector<std::string> lines;
    if (payload.bookmark) lines.push_back("Link: " + shortened(payload.bookmark->url));
    if (payload.text && !(payload.bookmark && *payload.text == payload.bookmark->url)) {
        lines.push_back("Text: " + shortened(*payload.text));
    }
    if (payload.html && !payload.text) lines.push_back("HTML");
    if (item.savedImage) lines.push_back("Image: " + item.savedImage->filename().string());
    for (const auto& path : item.savedFiles) lines.push_back("File: " + path.filename().string());
    std::string body;
    for (const auto& line : lines) body += (body.empty() ? "" : "\n") + line;
    const std::string& name = item.sender.name.empty() ? item.sender.id : item.sender.name;
    return {"From " + name, body};
}

namespace {

/// Runs the relay client on `io` until the command ends; returns the exit status.
int receiveUntilDone(const ReceiveCommandOptions& options, RelayConfiguration configuration,
                     ReceivedItemHandler& handler, std::ostream& err) {
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    auto client = std::make_shared<RelayClient>(io.get_executor(), std::move(configuration));
    bool finished = false;
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) return;
        finished = true;
        client->disconnect();
        // The connection ends within a second; a second signal does not wait for that.
        signals.async_wait([](const boost::system::error_code& again, int) {
            if (!again) std::_Exit(0);
        });
    });
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto events = client->events();
            std::uint64_t handled = 0;
            while (auto event = co_await events->next()) {
                if (handler.handle(std::move(*event)) && options.count &&
                    ++handled >= *options.count) {
                    finished = true;
                    break;
                }
            }
        },
        [&](std::exception_ptr error) {
            failure = error;
            client->disconnect();
            signals.cancel();
        });
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (finished) return 0;
    err << "quintarrow receive: the relay ended the connection"
        << (handler.lastFailure() ? ": " + printableLine(*handler.lastFailure()) : ".")
        << std::endl;
    return 1;
}

}  // namespace

int runReceiveCommand(std::span<const std::string> arguments, std::ostream& out,
                      std::ostream& err) {
    const auto options = parseReceiveCommand(arguments);
    if (options.help) {
        out << receiveCommandHelp;
        return 0;
    }
    // Qt would end the process on a display it cannot reach; ask before any thread exists.
    if (options.clipboard && !displayIsReachable()) {
        throw std::runtime_error(
            "The desktop clipboard cannot be used: no display is reachable (DISPLAY or "
            "WAYLAND_DISPLAY).");
    }
    const RelaySettings settings = [] {
        try {
            return resolveRelaySettings();
        } catch (const ShareError& error) {
            if (error.kind() != ShareError::Kind::notConfigured) throw;
            // There is no main application to open here; the settings come from config.
            throw std::runtime_error(
                "The pairing code and relay settings are missing or unusable; save them with "
                "'quintarrow config' (see 'quintarrow config show').");
        }
    }();
    FileDescriptor folder(::open(options.outputFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        throw std::runtime_error("Cannot use the folder " + options.outputFolder.string() + ": " +
                                 std::strerror(errno));
    }
    // Its own identity in the room: the relay holds back envelopes from a device with the same
    // identifier, so the receiver must not pose as this machine's sender.
    RelayConfiguration configuration{
        .relayURL = std::string(settings.relayURL.buffer()),
        .relayToken = settings.relayToken,
        .roomID = QuintarrowCrypto::deriveRoomID(settings.pairingCode),
        .deviceID = settings.deviceID + "-receive",
        .deviceName = settings.deviceName + " (receive)",
    };
    HandledEnvelopes handled(HandledEnvelopes::defaultFile());
    ReceivedItemHandler::Options handlerOptions{.json = options.json, .handled = &handled};
    if (!options.clipboard && !options.notify) {
        ReceivedItemHandler handler(settings.pairingCode, folder.get(), options.outputFolder, out,
                                    err, std::move(handlerOptions));
        return receiveUntilDone(options, std::move(configuration), handler, err);
    }

    // The desktop's side lives in Qt's event loop on this thread; the relay client and the
    // handler run on a thread of their own and hand each item over.
    int qtArgc = 1;
    char qtName[] = "quintarrow";
    char* qtArgv[] = {qtName, nullptr};
    std::unique_ptr<QCoreApplication> application;
    if (options.clipboard) {
        application = std::make_unique<QGuiApplication>(qtArgc, qtArgv);
    } else {
        application = std::make_unique<QCoreApplication>(qtArgc, qtArgv);
    }
    QtMainThreadContext desktop;
    ClipboardOwner clipboard;
    std::mutex errLock;
    DesktopNotifier notifier([&](const std::string& reason) {
        std::lock_guard lock(errLock);
        err << "quintarrow receive: " << printableLine(reason) << std::endl;
    });
    handlerOptions.onItem = [&](const ReceivedItem& item) {
        asio::post(desktop.get_executor(), [&, item] {
            if (options.clipboard) clipboard.offer(clipboardRepresentations(item));
            if (options.notify) {
                const auto [summary, body] = notificationText(item);
                notifier.notify(summary, body);
            }
        });
    };
    ReceivedItemHandler handler(settings.pairingCode, folder.get(), options.outputFolder, out, err,
                                std::move(handlerOptions));
    int status = 1;
    std::exception_ptr failure;
    std::thread receiving([&] {
        try {
            status = receiveUntilDone(options, std::move(configuration), handler, err);
        } catch (...) {
            failure = std::current_exception();
        }
        asio::post(desktop.get_executor(), [] { QCoreApplication::exit(0); });
    });
    QCoreApplication::exec();
    receiving.join();
    if (failure) std::rethrow_exception(failure);
    return status;
}

}  // namespace quintarrow
