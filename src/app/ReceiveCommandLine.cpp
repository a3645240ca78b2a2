/*
 * Turns the arguments of `quintarrow receive` into ReceiveCommandOptions and holds the help text.
 * The parser walks the options once through an OptionReader, asking for a value only after --out
 * and --count, and throws UsageError at the first one it cannot accept. Nothing here opens the
 * folder or reads the settings; runReceiveCommand does that with the result.
 */
#include <charconv>
#include <string>

#include "app/CommandLine.h"
#include "app/ReceiveCommand.h"

namespace quintarrow {

// The header's extern declaration gives this constant external linkage, which a const at namespace
// scope otherwise lacks; `quintarrow` needs that to print the text without running the receiver.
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
    "                other programs can paste it while this command runs. Where it\n"
    "                cannot be put there, each item says so and why\n"
    "                (QUINTARROW_CLIPBOARD=data-control|x11|wayland-focus forces a way)\n"
    "  --notify      show a desktop notification for each item\n"
    "\n"
    "\"Connected to the relay; waiting for items.\" is printed on each connection. Ctrl+C\n"
    "(SIGINT) or SIGTERM ends it with status 0; a relay that ends the connection for good\n"
    "(a rejected token, an unverifiable certificate) ends it with status 1.\n";

namespace {

std::uint64_t parseCount(const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // "12x" stops at the x and a number beyond 64 bits reports an error, so neither passes as a
    // shortened count. Leading zeros are accepted: "007" gives 7. Zero is refused because the
    // receive loop compares after counting an item and would treat 0 like 1.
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
            // Parsing goes on after --help, so a mistake later on the line still throws instead of
            // printing the help.
            options.help = true;
        } else if (name == "--out") {
            // When --out is repeated the last folder counts; whether it exists shows only later,
            // when runReceiveCommand opens it.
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

}  // namespace quintarrow
