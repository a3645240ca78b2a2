#include "app/ShareCommand.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "app/CommandLine.h"
#include "platform/FileUrl.h"
#include "platform/TerminalText.h"
#include "platform/TypeIdentifiers.h"
#include "protocol/Utf8.h"
#include "settings/ShareError.h"
#include "share/Publisher.h"
#include "share/ShareViewController.h"
#include "share/SharedFile.h"

namespace quintarrow {
namespace {

/// The share's state as `--json` names it; nothing for the end of a share, which the host
/// reports itself.
std::optional<std::string_view> jsonStateName(ShareState state) {
    switch (state) {
        case ShareState::preparing:
            return "preparing";
        case ShareState::ready:
            return "ready";
        case ShareState::sending:
            return "sending";
        case ShareState::loadFailed:
        case ShareState::sendFailed:
            return "failed";
        case ShareState::completed:
            return std::nullopt;
    }
    return std::nullopt;
}

constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

const char* const oneItemRule =
    "one item per share: give a single file, URL, --text, --html, --clipboard or -";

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

std::string textOf(const ByteBuffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A name made of dot-separated labels of letters, digits and hyphens, ending in a label of
// letters, as a web address without its scheme begins: "example.com", "www.example.org/page".
bool looksLikeDomainName(std::string_view text) {
    const std::string_view host = text.substr(0, text.find_first_of("/?#:"));
    if (host.find('.') == std::string_view::npos) return false;
    std::size_t start = 0;
    bool lettersOnly = true;
    for (;;) {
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
    const std::string_view rest = url.buffer().substr(url.scheme().size() + 1);
    return url.scheme().find('.') != std::string_view::npos && !rest.empty() &&
           rest.front() >= '0' && rest.front() <= '9';
}

}  // namespace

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

ShareOptions parseShareArguments(std::span<const std::string> arguments) {
    ShareOptions options;
    // Each positional item, and whether it came after "--" (where "-" is a file's name).
    std::vector<std::pair<std::string, bool>> items;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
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
        const std::string optionName = argument.substr(0, argument.find('='));
        const bool takesValue =
            optionName == "--text" || optionName == "--html" || optionName == "--ui";
        if (!takesValue && inlineValue) throw UsageError(optionName + " takes no value");
        const std::size_t first = i;
        if (takesValue && !inlineValue && i + 1 < arguments.size()) ++i;
        OptionReader reader(arguments.subspan(first, i + 1 - first));
        reader.next();
        const std::string& name = reader.name();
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
    if (options.help || options.version) return options;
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
            classifyItem(probe, item);
            options.eachItems.push_back(item);
        }
        if (options.eachItems.empty()) throw UsageError("--each needs at least one file or URL");
        return options;
    }
    if (items.size() > 1) throw UsageError(oneItemRule);
    if (items.size() == 1) {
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
    std::error_code ignored;
    // An absolute path names a file even when it is gone: the sheet then says the file is
    // unavailable, where a file manager's user sees it.
    if (argument.starts_with('/') ||
        (!argument.empty() && std::filesystem::exists(argument, ignored))) {
        options.source = ShareOptions::Source::path;
        return;
    }
    if (const auto url = boost::urls::parse_uri(argument); url && !isHostAndPort(*url)) {
        if (isFileURL(*url)) {
            options.source = ShareOptions::Source::path;
            if (const auto path = filePath(*url)) options.item = path->string();
        } else {
            options.source = ShareOptions::Source::link;
        }
        return;
    }
    const std::string quoted = "'" + argument + "'";
    if (looksLikeDomainName(argument)) {
        throw UsageError(
            quoted + " is neither an existing file nor a URL with a scheme; did you mean https://" +
            argument + "?");
    }
    throw UsageError(quoted +
                     " is neither an existing file nor a URL with a scheme (such as https://…)");
}

int shareEachInTurn(const std::string& program, const ShareOptions& options) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int result = ShareExit::sent;
    for (const std::string& item : options.eachItems) {
        std::vector<std::string> all{program};
        all.insert(all.end(), options.eachOptions.begin(), options.eachOptions.end());
        all.insert(all.end(), {"--", item});
        std::vector<char*> argv;
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        const int spawned =
            ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
        if (spawned != 0) throw std::system_error(spawned, std::generic_category(), program);
        bool interrupted = false;
        int status = 0;
        // A Ctrl-C on the terminal reaches the share as well; a SIGTERM sent to us alone is
        // passed on, so that the share is cancelled rather than left behind.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            const timespec pause{0, 100'000'000};
            const int signal = ::sigtimedwait(&signals, nullptr, &pause);
            if (signal > 0) interrupted = true;
            if (signal == SIGTERM) ::kill(child, SIGTERM);
        }
        const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (result == ShareExit::sent) result = exit;
        // Every share has the same options, so the next would be refused the same way.
        if (exit == ShareExit::usage) return exit;
        if (interrupted) return result == ShareExit::sent ? ShareExit::cancelled : result;
    }
    return result;
}

ByteBuffer readCapped(int fd, std::size_t limit) {
    ByteBuffer bytes;
    std::array<std::uint8_t, 65536> chunk{};
    while (bytes.size() <= limit) {
        const std::size_t wanted = std::min(chunk.size(), limit + 1 - bytes.size());
        const ssize_t got = ::read(fd, chunk.data(), wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "reading standard input");
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    return bytes;
}

std::shared_ptr<ItemProvider> standardInputAttachment(ByteBuffer bytes,
                                                      boost::asio::any_io_executor executor) {
    using Representation = InMemoryItemProvider::Representation;
    if (bytes.size() > manualTransferLimit) throw ShareError::invalidFile();
    std::vector<Representation> representations;
    std::optional<std::string> name;
    if (bytes.size() >= pngSignature.size() &&
        std::equal(pngSignature.begin(), pngSignature.end(), bytes.begin())) {
        representations.push_back({std::string(TypeIdentifiers::png), std::move(bytes)});
    } else if (isValidUtf8(
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        representations.push_back({std::string(TypeIdentifiers::utf8PlainText), textOf(bytes)});
    } else {
        representations.push_back({std::string(TypeIdentifiers::data), std::move(bytes)});
        name = "stdin";
    }
    return std::make_shared<InMemoryItemProvider>(std::move(representations), std::move(name),
                                                  std::move(executor));
}

bool isClipboardContent(std::string_view format) {
    // The selection's bookkeeping targets (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS, DELETE,
    // UTF8_STRING and the like) are X atom names, never "type/subtype"; toolkits add private
    // formats that only they can read.
    static constexpr std::string_view privatePrefixes[] = {
        "application/x-qt-",  "x-special/",         "chromium/",          "text/_moz_",
        "application/x-moz-", "application/x-kde-", "application/x-gtk-", "application/x-gnome-",
    };
    const std::size_t slash = format.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == format.size()) return false;
    std::string lowered(format);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string_view prefix : privatePrefixes) {
        if (lowered.starts_with(prefix)) return false;
    }
    return true;
}

std::shared_ptr<ItemProvider> clipboardAttachment(const std::vector<ClipboardFormat>& formats,
                                                  boost::asio::any_io_executor executor) {
    using Representation = InMemoryItemProvider::Representation;
    std::vector<Representation> preferred;
    std::vector<Representation> others;
    auto find = [&](std::string_view mime) -> const ClipboardFormat* {
        for (const ClipboardFormat& format : formats) {
            if (format.mimeType == mime) return &format;
        }
        return nullptr;
    };
    if (const ClipboardFormat* list = find("text/uri-list")) {
        // The first address of the list; comment lines start with '#'.
        std::string text = textOf(list->bytes);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line.front() != '#') {
                if (const auto url = boost::urls::parse_uri_reference(line)) {
                    preferred.push_back(
                        {std::string(TypeIdentifiers::url), boost::urls::url(*url)});
                }
                break;
            }
            start = end + 1;
        }
    }
    if (const ClipboardFormat* html = find("text/html")) {
        preferred.push_back({std::string(TypeIdentifiers::html), textOf(html->bytes)});
    }
    const ClipboardFormat* plain = find("text/plain;charset=utf-8");
    if (!plain) plain = find("text/plain");
    if (plain) preferred.push_back({std::string(TypeIdentifiers::plainText), textOf(plain->bytes)});
    if (const ClipboardFormat* png = find("image/png")) {
        preferred.push_back({std::string(TypeIdentifiers::png), png->bytes});
    }
    // Any other real format is a file of its own type; the first one offered wins, with its
    // own bytes.
    for (const ClipboardFormat& format : formats) {
        const std::string& mime = format.mimeType;
        if (mime == "text/uri-list" || mime == "text/html" || mime.starts_with("text/plain") ||
            mime == "image/png" || !isClipboardContent(mime)) {
            continue;
        }
        const std::string type =
            TypeIdentifiers::forMimeType(mime).value_or(std::string(TypeIdentifiers::data));
        others.push_back({type, format.bytes});
    }
    preferred.insert(preferred.end(), std::make_move_iterator(others.begin()),
                     std::make_move_iterator(others.end()));
    if (preferred.empty()) throw ShareError::unsupportedContent();
    return std::make_shared<InMemoryItemProvider>(std::move(preferred), std::nullopt,
                                                  std::move(executor));
}

std::shared_ptr<ItemProvider> commandLineAttachment(const ShareOptions& options,
                                                    boost::asio::any_io_executor executor) {
    using Representation = InMemoryItemProvider::Representation;
    using Source = ShareOptions::Source;
    std::vector<Representation> representations;
    switch (options.source) {
        case Source::path: {
            const std::filesystem::path path = std::filesystem::absolute(options.item);
            const std::string extension =
                path.has_extension() ? path.extension().string().substr(1) : std::string();
            const std::string type = TypeIdentifiers::forFilenameExtension(extension).value_or(
                std::string(TypeIdentifiers::data));
            return std::make_shared<FileItemProvider>(path, type, std::move(executor),
                                                      manualTransferLimit + 1);
        }
        case Source::link:
            representations.push_back(
                {std::string(TypeIdentifiers::url), boost::urls::url(options.item)});
            break;
        case Source::text:
            representations.push_back({std::string(TypeIdentifiers::utf8PlainText), *options.text});
            break;
        case Source::html: {
            std::ifstream file(*options.htmlFile, std::ios::binary);
            if (!file) throw ShareError::invalidFile();
            std::string html;
            html.resize(manualTransferLimit + 1);
            file.read(html.data(), static_cast<std::streamsize>(html.size()));
            if (file.bad()) throw ShareError::invalidFile();
            html.resize(static_cast<std::size_t>(file.gcount()));
            if (html.size() > manualTransferLimit) throw ShareError::invalidFile();
            representations.push_back({std::string(TypeIdentifiers::html), std::move(html)});
            if (options.text) {
                representations.push_back({std::string(TypeIdentifiers::plainText), *options.text});
            }
            break;
        }
        default:
            throw ShareError::unsupportedContent();
    }
    return std::make_shared<InMemoryItemProvider>(std::move(representations), std::nullopt,
                                                  std::move(executor));
}

std::shared_ptr<ExtensionContext> shareRequest(std::shared_ptr<ItemProvider> attachment) {
    ExtensionItem item;
    item.attachments = std::vector<std::shared_ptr<ItemProvider>>{std::move(attachment)};
    return std::make_shared<ExtensionContext>(std::vector<InputItem>{std::move(item)});
}

ShareSession::ShareSession(boost::asio::any_io_executor mainExecutor, const ShareOptions& options,
                           std::ostream& out, std::ostream& err, std::function<void(int)> finish)
    : m_executor(std::move(mainExecutor)),
      m_options(options),
      m_out(out),
      m_err(err),
      m_finish(std::move(finish)) {}

void ShareSession::create(std::shared_ptr<ExtensionContext> request) {
    auto publisher = std::make_shared<Publisher>(Publisher::forRelay(m_executor));
    const std::weak_ptr<ShareSession> weak = weak_from_this();
    m_controller = ShareViewController::create(
        m_executor,
        [publisher, weak](const ClipboardPayload& payload, UploadProgressHandler showProgress) {
            const auto self = weak.lock();
            const std::uint64_t send = self ? ++self->m_sends : 0;
            // The sheet shows the progress; the JSON lines follow it too.
            return publisher->publish(payload, [weak, send, showProgress = std::move(showProgress)](
                                                   UploadProgress progress) {
                if (showProgress) showProgress(progress);
                const auto session = weak.lock();
                // Only the latest send's: a report that comes late is not news.
                if (session && session->m_sends == send) session->uploadProgressed(progress);
            });
        });
    request->setOutcomeHandler([weak](const ExtensionContext::Outcome& outcome) {
        const auto self = weak.lock();
        if (!self) return;
        const bool completed = outcome.kind == ExtensionContext::Outcome::Kind::completed;
        self->emit(boost::json::serialize(
            boost::json::object{{"state", completed ? "completed" : "cancelled"}}));
        self->end(completed ? ShareExit::sent : ShareExit::cancelled);
    });
    m_controller->setExtensionContext(std::move(request));
    m_controller->loadView();
    m_controller->sheet().addObserver([weak] {
        if (const auto self = weak.lock()) self->sheetChanged();
    });
}

void ShareSession::start() {
    m_controller->viewDidLoad();
    sheetChanged();
}

void ShareSession::cancel() {
    if (m_ended || !m_controller) return;
    m_controller->cancelTapped();
}

void ShareSession::sheetChanged() {
    // The controller changes several controls in a row; look once it has finished.
    if (m_evaluationQueued) return;
    m_evaluationQueued = true;
    boost::asio::post(m_executor, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->m_evaluationQueued = false;
            self->evaluate();
        }
    });
}

void ShareSession::evaluate() {
    if (m_ended) return;
    const ShareState shareState = m_controller->state();
    const auto state = jsonStateName(shareState);
    if (!state) return;
    const SheetModel& sheet = m_controller->sheet();
    const std::string& status = sheet.statusLabel.stringValue();
    const std::string& preview = sheet.previewLabel.stringValue();
    const bool failed =
        shareState == ShareState::loadFailed || shareState == ShareState::sendFailed;
    if (m_options.json) {
        // Only when asked: the preview may be the whole of a long text.
        boost::json::object line{{"state", *state}, {"status", status}};
        if (failed) {
            line["error"] = preview;
        } else if (shareState == ShareState::ready || shareState == ShareState::sending) {
            line["preview"] = preview;
        }
        emit(boost::json::serialize(line));
        m_sendingShown = shareState == ShareState::sending;
        if (!m_sendingShown) {
            m_lastProgressLine.reset();
            m_lastProgress.reset();
        }
    }

    if (!m_options.send) return;
    if (shareState == ShareState::ready && !m_sendPressed && sheet.sendButton.isEnabled()) {
        m_sendPressed = true;
        m_controller->sendTapped();
        // The sheet now says "Sending…"; a send that fails at once would otherwise hide it.
        evaluate();
    } else if (failed) {
        m_err << "quintarrow-share: " << neutralisedForTerminal(preview) << std::endl;
        end(ShareExit::failed);
    }
}

void ShareSession::uploadProgressed(UploadProgress progress) {
    if (!m_options.json || m_ended) return;
    if (progress == m_lastProgress) return;
    const auto now = std::chrono::steady_clock::now();
    const bool allWritten = progress.sent >= progress.total;
    if (!allWritten && m_lastProgressLine && now - *m_lastProgressLine < minimumProgressInterval) {
        return;
    }
    // Only after the plain "sending" line, and while the sheet still says so.
    if (!m_sendingShown || m_controller->state() != ShareState::sending) return;
    m_lastProgressLine = now;
    m_lastProgress = progress;
    // Without the preview, which may be the whole of a long text and does not change.
    const boost::json::object line{{"state", "sending"},
                                   {"status", m_controller->sheet().statusLabel.stringValue()},
                                   {"sent", progress.sent},
                                   {"total", progress.total}};
    write(boost::json::serialize(line));
}

void ShareSession::emit(const std::string& line) {
    // The same state again (a progress report's change of the sheet) is not a new line.
    if (!m_options.json || line == m_lastLine) return;
    m_lastLine = line;
    write(line);
}

void ShareSession::write(const std::string& line) { m_out << jsonForTerminal(line) << std::endl; }

void ShareSession::end(int status) {
    if (m_ended) return;
    m_ended = true;
    if (m_finish) m_finish(status);
}

}  // namespace quintarrow
