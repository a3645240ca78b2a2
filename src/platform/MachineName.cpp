/*
 * Finds a display name for this machine, falling through three sources. defaultDeviceName reads
 * the start of the machine-info file and hands the text to prettyHostname, which walks its lines
 * and lets shellValue unquote a matching assignment. A value that is empty or that SecureItemStore
 * rejects counts as no name, and the search moves on to the host name and then to a fixed word, so
 * the result is not empty.
 */
#include "platform/MachineName.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/SecureItemStore.h"

namespace quintarrow {
namespace {

constexpr std::string_view key = "PRETTY_HOSTNAME";
constexpr std::size_t machineInfoLimit = 64 * 1024;

// A carriage return counts as a blank, so a line ending in CR LF leaves no stray character in the
// value.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The value of one assignment's right-hand side, as a shell reads it.
std::string shellValue(std::string_view text) {
    std::string value;
    std::size_t pendingBlanks = 0;  // unquoted blanks count only when something follows
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') {
            // Single quotes have no escapes; without a closing quote, the rest of the text is
            // taken.
            const std::size_t end = std::min(text.find('\'', i + 1), text.size());
            value.append(pendingBlanks, ' ');
            value.append(text.substr(i + 1, end - i - 1));
            pendingBlanks = 0;
            i = end;
        } else if (c == '"') {
            value.append(pendingBlanks, ' ');
            pendingBlanks = 0;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // Before any other character the backslash itself is kept.
                if (text[i] == '\\' && i + 1 < text.size() &&
                    std::string_view("\"\\`$").find(text[i + 1]) != std::string_view::npos) {
                    ++i;
                }
                value += text[i];
            }
        } else if (isBlank(c)) {
            if (!value.empty()) ++pendingBlanks;
        } else {
            value.append(pendingBlanks, ' ');
            pendingBlanks = 0;
            if (c == '\\' && i + 1 < text.size()) ++i;
            value += text[i];
        }
    }
    return value;
}

}  // namespace

std::optional<std::string> prettyHostname(std::string_view machineInfo) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < machineInfo.size()) {
        std::size_t end = machineInfo.find('\n', start);
        if (end == std::string_view::npos) end = machineInfo.size();
        std::string_view line = machineInfo.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = line.substr(0, equals);
        while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
        // A later assignment replaces an earlier one even when its value is empty, and the result
        // is then nothing.
        if (name == key) found = shellValue(line.substr(equals + 1));
    }
    if (!found || found->empty() || !SecureItemStore::isStorableText(*found)) return std::nullopt;
    return found;
}

std::string defaultDeviceName() {
    const char* chosen = std::getenv("QUINTARROW_MACHINE_INFO");
    std::ifstream file(chosen && *chosen ? chosen : "/etc/machine-info", std::ios::binary);
    if (file) {
        std::string text(machineInfoLimit, '\0');
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file shorter than the limit sets the fail bit, so gcount tells how much arrived.
        text.resize(static_cast<std::size_t>(file.gcount()));
        if (auto name = prettyHostname(text)) return std::move(*name);
    }
    // The last zero byte is withheld from gethostname, so a truncated name still ends in NUL.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' &&
        SecureItemStore::isStorableText(host)) {
        return host;
    }
    return "Linux";
}

}  // namespace quintarrow
