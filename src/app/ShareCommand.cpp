/*
 * Reads the command line of the share program, decides what its item is, and turns the result into
 * an attachment. parseShareArguments collects options and positional items first and settles on
 * one source afterwards, with classifyItem telling paths from links. With --each it checks the
 * items before returning them, and shareEachInTurn then starts this same program once per item,
 * passing on the options that were collected in eachOptions. commandLineAttachment expects a
 * source already chosen by the parser and covers paths, links, text and HTML.
 */
#include "app/ShareCommand.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/CommandLine.h"
#include "platform/FileUrl.h"
#include "platform/TypeIdentifiers.h"
#include "settings/ShareError.h"
#include "share/LinkText.h"

namespace quintarrow {
namespace {

const char* const oneItemRule =
    "one item per share: give a single file, URL, --text, --html, --clipboard or -";

// Naming the same source twice is accepted, so a repeated --clipboard does no harm; two different
// sources throw.
void chooseSource(ShareOptions& options, ShareOptions::Source source) {
    if (options.source != ShareOptions::Source::none && options.source != source) {
        throw UsageError(oneItemRule);
    }
    options.source = source;
}

ShareInterface parseInterface(const std::string& value) {
    if (value == "auto") return ShareInterface::automatic;
    if (value == "window") return ShareInterface::window;
    if (value == "terminal") return ShareInterface::terminal;
    if (value == "none") return ShareInterface::none;
    throw UsageError("--ui takes auto, window, terminal or none, not '" + value + "'");
}

// A name made of dot-separated labels of letters, digits and hyphens, ending in a label of
// letters, as a web address without its scheme begins: "example.com", "www.example.org/page".
// A name alone that ends in a known file-name extension ("notes.txt") is a file that is not
// there, not a site.
bool looksLikeHostName(std::string_view text) {
    // The host part ends at the first of these characters, so "example.com:8080/page" is judged by
    // "example.com". Without one, the whole text is the host.
    const std::size_t hostEnd = text.find_first_of("/?#:");
    const std::string_view host = text.substr(0, hostEnd);
    const std::size_t lastDot = host.rfind('.');
    if (lastDot == std::string_view::npos) return false;
    if (hostEnd == std::string_view::npos && !host.starts_with("www.") &&
        TypeIdentifiers::forFilenameExtension(host.substr(lastDot + 1))) {
        return false;
    }
    std::size_t start = 0;
    bool lettersOnly = true;
    for (;;) {
        // With no further dot, find gives npos and min turns it into the end of the host, which
        // makes this the last label.
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        lettersOnly = true;
        for (const char c : label) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!letter && c != '-' && !(c >= '0' && c <= '9')) return false;
            lettersOnly = lettersOnly && letter;
        }
        if (end == host.size()) break;
        start = end + 1;
    }
    return lettersOnly;
}

// "example.com:8080/page" parses as a URI whose scheme is "example.com"; no one means that.
bool isHostAndPort(boost::urls::url_view url) {
    // Skips the scheme and its colon, so the URL must have a scheme. "example.com:8080/page"
    // leaves "8080/page", and the dot in the scheme with the digit after it marks a host and port.
    // "tel:123" has no dot in its scheme and stays a link.
    const std::string_view rest = url.buffer().substr(url.scheme().size() + 1);
    return url.scheme().find('.') != std::string_view::npos && !rest.empty() &&
           rest.front() >= '0' && rest.front() <= '9';
}

}  // namespace

// This text is kept by hand beside parseShareArguments: an option added there has to be described
// here too.
std::string shareUsage() {
    return "Usage: quintarrow-share [OPTIONS] [ITEM]\n"
           "Shares one item with Quintarrow: encrypts it with the pairing code and hands it to\n"
           "the relay, waiting up to 15 seconds for the relay's acknowledgement.\n"
           "\n"
           "ITEM is one of:\n"
           "  PATH              an existing file (up to 32 MiB)\n"
           "  URL               a link with a scheme, such as https://example.com/page#part\n"
           "                    or mailto:someone@example.com\n"
           "  -                 what standard input holds: a PNG image, UTF-8 text, or else a\n"
           "                    file; read when no item is given and standard input is not a\n"
           "                    terminal\n"
           "  --text TEXT       plain text\n"
           "  --html FILE       HTML read from FILE, with the --text value as its plain text\n"
           "  --clipboard       what the desktop clipboard holds\n"
           "One item per share; put -- before a file whose name starts with -.\n"
           "\n"
           "Options:\n"
           "  --ui=auto|window|terminal|none\n"
           "                    where the sheet is shown; auto: the window when a display is\n"
           "                    reachable, else the terminal when standard error is one, else\n"
           "                    none (which needs --send)\n"
           "  --send            press Send as soon as the item is ready; no retry, the error's\n"
           "                    text on standard error\n"
           "  --json            write one JSON object per state change on standard output\n"
           "  --each            share every file or URL named, each on its own, one after\n"
           "                    another (as file managers pass a selection)\n"
           "  -h, --help        show this text\n"
           "  --version         show the version\n"
           "\n"
           "Exit status:\n"
           "  0    sent and acknowledged by the relay\n"
           "  1    the item could not be loaded or sent\n"
           "       (with --each: the status of the first share that was not sent)\n"
           "  2    usage error\n"
           "  130  cancelled (Cancel, Escape, Ctrl-C, SIGINT or SIGTERM)\n";
}

ShareSessionOptions sessionOptions(const ShareOptions& options) {
    ShareSessionOptions session{.send = options.send, .json = options.json};
    // The check for an empty list matters because parsing stops early for --help and --version,
    // leaving `each` set with no items.
    if (options.each && !options.eachItems.empty()) session.item = options.eachItems.front();
    return session;
}

// Options act as they are read, but positional items wait in `items` until the loop ends, because
// --each may come after them and changes how many are allowed.
ShareOptions parseShareArguments(std::span<const std::string> arguments) {
    ShareOptions options;
    // Each positional item, and whether it came after "--" (where "-" is a file's name).
    std::vector<std::pair<std::string, bool>> items;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" is an item, not an option, and after "--" so is everything else. The stored
        // flag later tells "-" for standard input from a file of that name.
        if (optionsEnded || argument == "-" || !argument.starts_with("-")) {
            items.emplace_back(argument, optionsEnded);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // One option at a time through the reader, so that positional items stay ours.
        const bool inlineValue =
            argument.starts_with("--") && argument.find('=') != std::string::npos;
        // The name is cut at "=", so "--ui=window" and "--ui window" are both recognised as --ui.
        // Without "=", find gives npos and the whole argument is the name.
        const std::string optionName = argument.substr(0, argument.find('='));
        const bool takesValue =
            optionName == "--text" || optionName == "--html" || optionName == "--ui";
        if (!takesValue && inlineValue) throw UsageError(optionName + " takes no value");
        const std::size_t first = i;
        // A separate value is stepped over here so that the loop does not take it for an item: for
        // "--ui window" the reader gets both arguments. When the option comes last there is
        // nothing to step over, and the reader gets the option alone.
        if (takesValue && !inlineValue && i + 1 < arguments.size()) ++i;
        OptionReader reader(arguments.subspan(first, i + 1 - first));
        reader.next();
        const std::string& name = reader.name();
        // The arguments are copied as written, value included, for the runs that shareEachInTurn
        // starts. --each is left out because that function adds it itself.
        if (name != "--each") {
            options.eachOptions.insert(options.eachOptions.end(), arguments.begin() + first,
                                       arguments.begin() + i + 1);
        }
        if (name == "-h" || name == "--help") {
            options.help = true;
        } else if (name == "--version") {
            options.version = true;
        } else if (name == "--send") {
            options.send = true;
        } else if (name == "--json") {
            options.json = true;
        } else if (name == "--each") {
            options.each = true;
        } else if (name == "--ui") {
            options.interface = parseInterface(reader.value());
        } else if (name == "--text") {
            // A second --text is refused even with the same value, since each one would be an
            // item. A repeated --ui simply replaces the earlier choice.
            if (options.text) throw UsageError(oneItemRule);
            options.text = reader.value();
        } else if (name == "--html") {
            if (options.htmlFile) throw UsageError(oneItemRule);
            options.htmlFile = reader.value();
        } else if (name == "--clipboard") {
            chooseSource(options, ShareOptions::Source::clipboard);
        } else {
            throw UsageError("unknown option '" + name + "'");
        }
    }
    // Returns before the items are looked at, so help is shown even beside items that would be
    // refused.
    if (options.help || options.version) return options;
    // HTML is tested first so that --text beside --html becomes its plain text instead of a second
    // source. After --clipboard, either one makes chooseSource throw.
    if (options.htmlFile) {
        chooseSource(options, ShareOptions::Source::html);
    } else if (options.text) {
        chooseSource(options, ShareOptions::Source::text);
    }
    if (options.each) {
        if (options.source != ShareOptions::Source::none) {
            throw UsageError(
                "--each shares the files and URLs named, not --text, --html or "
                "--clipboard");
        }
        for (const auto& [item, literal] : items) {
            if (item == "-" && !literal) throw UsageError("--each cannot share standard input");
            // Each share checks its own item too; a bad one is refused before any is shared.
            ShareOptions probe;
            // Classifying into a throwaway object leaves `options` untouched; what counts is
            // whether it throws. The item is then stored as it was given, not in its converted
            // form.
            classifyItem(probe, item);
            options.eachItems.push_back(item);
        }
        if (options.eachItems.empty()) throw UsageError("--each needs at least one file or URL");
        // One item is shared here; its JSON lines name it (as each of several does, shared by a
        // run of its own with --each and that item alone).
        if (options.eachItems.size() == 1) classifyItem(options, options.eachItems.front());
        return options;
    }
    if (items.size() > 1) throw UsageError(oneItemRule);
    if (items.size() == 1) {
        // An item beside --text, --html or --clipboard would be a second source.
        if (options.source != ShareOptions::Source::none) throw UsageError(oneItemRule);
        const auto& [item, literal] = items.front();
        if (item == "-" && !literal) {
            options.source = ShareOptions::Source::standardInput;
        } else {
            classifyItem(options, item);
        }
    }
    return options;
}

void classifyItem(ShareOptions& options, const std::string& argument) {
    options.item = argument;
    // The overload with an error code gives false instead of throwing when the path cannot be
    // examined, and the argument then goes on to the link test.
    std::error_code ignored;
    // An absolute path names a file even when it is gone: the sheet then says the file is
    // unavailable, where a file manager's user sees it.
    if (argument.starts_with('/') ||
        (!argument.empty() && std::filesystem::exists(argument, ignored))) {
        options.source = ShareOptions::Source::path;
        return;
    }
    if (const auto url = linkFromText(argument); url && !isHostAndPort(*url)) {
        if (isFileURL(*url)) {
            options.source = ShareOptions::Source::path;
            if (const auto path = filePath(*url)) options.item = path->string();
        } else {
            options.source = ShareOptions::Source::link;
            options.item = url->buffer();
        }
        return;
    }
    const std::string quoted = "'" + argument + "'";
    if (looksLikeHostName(argument)) {
        throw UsageError(
            quoted + " is neither an existing file nor a URL with a scheme; did you mean https://" +
            argument + "?");
    }
    throw UsageError(quoted +
                     " is neither an existing file nor a URL with a scheme (such as https://…)");
}

// Polls instead of blocking in waitpid, because it has to watch for the end of the share and for
// signals at once. SIGINT and SIGTERM must be blocked beforehand: they then stay pending until
// sigtimedwait collects them, rather than ending this process while a share is running.
int shareEachInTurn(const std::string& program, const ShareOptions& options) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int result = ShareExit::sent;
    for (const std::string& item : options.eachItems) {
        std::vector<std::string> all{program, "--each"};
        all.insert(all.end(), options.eachOptions.begin(), options.eachOptions.end());
        // The "--" keeps an item whose name starts with "-" from being read as an option by the
        // new run.
        all.insert(all.end(), {"--", item});
        std::vector<char*> argv;
        // The pointers lead into the strings of `all`, so it must not change or go away before the
        // spawn. The null entry ends the list, as posix_spawn requires.
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        // /proc/self/exe starts the running binary itself, so `program` serves just as the name in
        // argv[0] and need not be on a search path. With no attributes given, the child inherits
        // the signal mask and so begins with SIGINT and SIGTERM blocked.
        const int spawned =
            ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
        // posix_spawn returns its error number directly, so errno is not consulted.
        if (spawned != 0) throw std::system_error(spawned, std::generic_category(), program);
        bool interrupted = false;
        int status = 0;
        // A Ctrl-C reaches the share as well (from the terminal, or from the terminal sheet,
        // which sends it to the whole job); a signal sent to us alone is passed on, so that
        // the share is cancelled rather than left behind. Either way no further item follows.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            // Sets the pace of the loop: without a signal, the end of a share is noticed within
            // about 100 ms.
            const timespec pause{0, 100'000'000};
            siginfo_t info{};
            const int signal = ::sigtimedwait(&signals, &info, &pause);
            // A timeout gives -1 and leads back to waitpid.
            if (signal <= 0) continue;
            interrupted = true;
            // SI_KERNEL marks a signal raised by the kernel, as the terminal does for Ctrl-C,
            // which goes to the whole foreground group. Passing it on would deliver it to the
            // share twice.
            const bool reachedTheShare = info.si_code == SI_KERNEL || info.si_pid == child;
            if (!reachedTheShare) ::kill(child, signal);
        }
        // A share killed by a signal gets 128 plus its number, as in a shell: SIGTERM (15) gives
        // 143.
        const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Keeps the first status other than `sent`; later ones do not replace it. Statuses 0, 1,
        // 130 give 1.
        if (result == ShareExit::sent) result = exit;
        // Every share has the same options, so the next would be refused the same way.
        if (exit == ShareExit::usage) return exit;
        // A share may still finish as sent after the signal, but the items behind it are dropped,
        // so the turn counts as cancelled. An earlier failure keeps its own status.
        if (interrupted) return result == ShareExit::sent ? ShareExit::cancelled : result;
    }
    return result;
}

std::shared_ptr<ItemProvider> commandLineAttachment(const ShareOptions& options,
                                                    boost::asio::any_io_executor executor) {
    using Source = ShareOptions::Source;
    switch (options.source) {
        case Source::path:
            // A relative path is resolved against the working directory at this moment, so a later
            // change of directory does not affect it.
            return fileAttachment(std::filesystem::absolute(options.item), std::move(executor));
        case Source::link:
            return linkAttachment(options.item, std::move(executor));
        case Source::text:
            // The text can be dereferenced because parseShareArguments picks this source only when
            // --text was given; the same holds for the HTML file below.
            return textAttachment(*options.text, std::move(executor));
        case Source::html:
            // Here the text is passed as an optional, since --html may come without --text.
            return htmlAttachment(*options.htmlFile, options.text, std::move(executor));
        default:
            // Reached for `none`, standard input and the clipboard, so a caller must deal with
            // these before calling.
            throw ShareError::unsupportedContent();
    }
}

}  // namespace quintarrow
