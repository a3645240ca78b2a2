#include "app/ReceiveCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <variant>

#include "app/CommandLine.h"
#include "core/Base64Url.h"
#include "core/QuintarrowCrypto.h"
#include "core/QuintarrowProtocolError.h"
#include "core/RelayClient.h"
#include "core/ShareError.h"
#include "intake/PortableName.h"
#include "platform/FileDescriptor.h"
#include "relay/RelaySettings.h"

namespace quintarrow {

const char* const receiveCommandHelp =
    "Usage: quintarrow receive [--out DIR] [--count N]\n"
    "\n"
    "Joins the relay room of the saved settings (see 'quintarrow config') and decrypts what\n"
    "arrives. Texts and links are printed, one line each (\"text: …\", \"link: URL (TITLE)\"),\n"
    "with line breaks and other control characters written as \\n, \\t, \\xNN and a backslash\n"
    "as \\\\. Files are saved under their portable names, images as shared-image.png and HTML\n"
    "as shared.html (its plain text, when sent, is printed); an existing file is never\n"
    "replaced: the new one becomes \"name (1).ext\", \"name (2).ext\", …. Each saved path is\n"
    "printed. Items that cannot be used (not for this pairing code, malformed, a file whose\n"
    "content does not match its size) are reported on standard error and receiving goes on.\n"
    "\n"
    "  --out DIR    where to save files (default: the current folder; it must exist)\n"
    "  --count N    end after N items, saved or refused (for scripts)\n"
    "\n"
    "\"Connected to the relay; waiting for items.\" is printed on each connection. Ctrl+C\n"
    "(SIGINT) or SIGTERM ends it with status 0; a relay that ends the connection for good\n"
    "(a rejected token, an unverifiable certificate) ends it with status 1.\n";

namespace {

namespace asio = boost::asio;

constexpr const char* connectedLine = "Connected to the relay; waiting for items.";

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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
        } else {
            throw UsageError("unknown option '" + name + "'.");
        }
    }
    return options;
}

ReceivedItemHandler::ReceivedItemHandler(std::string pairingCode, int folder,
                                         std::filesystem::path folderPath, std::ostream& out,
                                         std::ostream& err)
    : m_pairingCode(std::move(pairingCode)),
      m_folder(folder),
      m_folderPath(std::move(folderPath)),
      m_out(out),
      m_err(err) {}

bool ReceivedItemHandler::handle(const RelayEvent& event) {
    using namespace relay_event;
    if (std::holds_alternative<Connected>(event)) {
        m_out << connectedLine << std::endl;
    } else if (const auto* lost = std::get_if<Disconnected>(&event)) {
        m_err << "Disconnected from the relay: " << printableLine(lost->reason) << std::endl;
    } else if (const auto* again = std::get_if<Reconnecting>(&event)) {
        m_err << "Reconnecting in " << again->delayMilliseconds << " ms (attempt " << again->attempt
              << ")." << std::endl;
    } else if (const auto* notice = std::get_if<Notice>(&event)) {
        m_err << "Refused: " << printableLine(notice->message) << std::endl;
    } else if (const auto* failed = std::get_if<Failed>(&event)) {
        m_lastFailure = failed->message;
        m_err << "The relay reported: " << printableLine(failed->message) << std::endl;
    } else if (const auto* received = std::get_if<Received>(&event)) {
        receive(received->envelope);
        return true;
    }
    return false;
}

std::string ReceivedItemHandler::save(const std::string& name,
                                      std::span<const std::uint8_t> bytes) {
    return printableLine((m_folderPath / saveWithoutOverwriting(m_folder, name, bytes)).string());
}

void ReceivedItemHandler::receive(const EncryptedEnvelope& envelope) {
    const std::string from = "from " + printableLine(envelope.sender);
    ClipboardPayload payload;
    try {
        payload = QuintarrowCrypto::decrypt(envelope, m_pairingCode);
    } catch (const QuintarrowProtocolError& error) {
        m_err << "Refused an item " << from << ": " << printableLine(error.what()) << std::endl;
        return;
    }
    auto refuse = [&](const std::string& what, const std::string& why) {
        m_err << "Refused " << what << " " << from << ": " << why << std::endl;
    };
    auto trySave = [&](const char* label, const std::string& name,
                       std::span<const std::uint8_t> bytes) {
        try {
            m_out << label << ": " << save(name, bytes) << std::endl;
        } catch (const std::exception& error) {
            refuse(std::string("the ") + label + " " + printableLine(name), error.what());
        }
    };

    bool shown = false;
    if (payload.bookmark) {
        std::string line = "link: " + printableLine(payload.bookmark->url);
        if (!payload.bookmark->title.empty() && payload.bookmark->title != payload.bookmark->url) {
            line += " (" + printableLine(payload.bookmark->title) + ")";
        }
        m_out << line << std::endl;
        shown = true;
    }
    if (payload.text && !(payload.bookmark && *payload.text == payload.bookmark->url)) {
        m_out << "text: " << printableLine(*payload.text) << std::endl;
        shown = true;
    }
    if (payload.html) {
        trySave("html", "shared.html", bytesOf(*payload.html));
        shown = true;
    }
    if (payload.rtf) {
        trySave("rtf", "shared.rtf", bytesOf(*payload.rtf));
        shown = true;
    }
    if (payload.png) {
        shown = true;
        if (auto image = decodeBase64url(*payload.png)) {
            trySave("image", "shared-image.png", *image);
        } else {
            refuse("an image", "its content is not valid base64url.");
        }
    }
    const std::vector<PortableClipboardEntry> noFiles;
    for (const auto& entry : payload.files ? *payload.files : noFiles) {
        shown = true;
        // Made portable again here: the sender's word that it already is counts for nothing.
        const std::string name = portableName(entry.name);
        auto content = decodeBase64url(entry.content);
        if (!content) {
            refuse("the file " + printableLine(name), "its content is not valid base64url.");
        } else if (entry.size < 0 || content->size() != static_cast<std::uint64_t>(entry.size)) {
            refuse("the file " + printableLine(name),
                   "its content is " + std::to_string(content->size()) + " bytes, not the " +
                       std::to_string(entry.size) + " it announces.");
        } else {
            trySave("file", name, *content);
        }
    }
    if (payload.transfer) {
        refuse("a transfer announcement", "transfers are not supported here.");
        shown = true;
    }
    if (!shown) refuse("an item", "it holds nothing to show or save.");
}

int runReceiveCommand(std::span<const std::string> arguments, std::ostream& out,
                      std::ostream& err) {
    const auto options = parseReceiveCommand(arguments);
    if (options.help) {
        out << receiveCommandHelp;
        return 0;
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
    ReceivedItemHandler handler(settings.pairingCode, folder.get(), options.outputFolder, out, err);

    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    auto client = std::make_shared<RelayClient>(io.get_executor(), std::move(configuration));
    bool finished = false;
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) return;
        finished = true;
        client->disconnect();
    });
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto events = client->events();
            std::uint64_t handled = 0;
            while (const auto event = co_await events->next()) {
                if (handler.handle(*event) && options.count && ++handled >= *options.count) {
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

}  // namespace quintarrow
