// How the sheets keep up with large items. Run the release build:
// build/release/bench/quintarrow_sheet_bench [path to quintarrow-share]
//
// 1. Time from item to Ready: quintarrow-share reads a text from standard input (10 KB, 1 MB
//    and 25 MiB; words with spaces, and one unbroken word) and the time until its --json
//    "ready" line is measured with each sheet: none (the floor), the terminal sheet on a
//    pseudo-terminal, and the window on Qt's offscreen platform. Medians of a few runs, as
//    ratios against the floor.
// 2. The longest stretch the main thread is busy without returning to its loop during a whole
//    32 MiB file share (load, Send, encryption, delivery to an in-process relay over ws and its
//    acknowledgement), measured by a 1 ms heartbeat on the main loop, with each sheet.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devrelay/DevelopmentRelay.h"
#include "platform/AppIdentifiers.h"
#include "platform/BundleInformation.h"
#include "platform/ExtensionContext.h"
#include "platform/FileSecureItemStore.h"
#include "platform/ItemProvider.h"
#include "platform/MainThread.h"
#include "platform/PreferenceSuite.h"
#include "relay/KeychainStore.h"
#include "relay/Publisher.h"
#include "share/ShareViewController.h"
#include "ui/QtMainThreadExecutor.h"
#include "ui/QtSheetView.h"
#include "ui/TerminalSheet.h"

namespace {

using namespace quintarrow;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int runsPerCase = 3;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

fs::path scratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "quintarrow-sheet-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    return pattern;
}

std::string textOf(std::size_t size, bool spaces) {
    static constexpr std::string_view words = "lorem ipsum dolor sit amet consectetur ";
    static constexpr std::string_view unbroken =
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODk";
    const std::string_view unit = spaces ? words : unbroken;
    std::string text;
    text.reserve(size + unit.size());
    while (text.size() < size) text += unit;
    text.resize(size);
    return text;
}

// A pseudo-terminal for the terminal sheet, whose output a thread of its own reads and drops,
// so that the sheet never blocks on a full terminal.
class DrainedTerminal {
public:
    DrainedTerminal() {
        if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty");
        }
        m_reader = std::thread([this] {
            char buffer[4096];
            while (m_draining) {
                pollfd readable{m_master, POLLIN, 0};
                if (::poll(&readable, 1, 20) > 0 && ::read(m_master, buffer, sizeof buffer) <= 0) {
                    break;
                }
            }
        });
    }
    ~DrainedTerminal() {
        m_draining = false;
        m_reader.join();
        ::close(m_master);
        closeSlave();
    }
    DrainedTerminal(const DrainedTerminal&) = delete;
    DrainedTerminal& operator=(const DrainedTerminal&) = delete;

    /// The terminal's side for the sheet.
    int slave() const { return m_slave; }
    void closeSlave() {
        if (m_slave >= 0) ::close(m_slave);
        m_slave = -1;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::atomic<bool> m_draining = true;
    std::thread m_reader;
};

// ---- 1. Time from item to Ready, in a child process ----

enum class Sheet { none, terminal, window };
constexpr const char* sheetName(Sheet sheet) {
    return sheet == Sheet::none ? "none" : sheet == Sheet::terminal ? "terminal" : "window";
}

// Milliseconds from starting quintarrow-share on `input` until its "ready" line begins.
double timeToReady(const std::string& program, const fs::path& input, Sheet sheet) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::optional<DrainedTerminal> terminal;
    if (sheet == Sheet::terminal) terminal.emplace();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (sheet == Sheet::terminal) {
        posix_spawn_file_actions_adddup2(&actions, terminal->slave(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> arguments = {program, "--send", "--json",
                                          std::string("--ui=") + sheetName(sheet), "-"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const Clock::time_point start = Clock::now();
    pid_t child = 0;
    const int spawned =
        ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (terminal) terminal->closeSlave();
    if (spawned != 0) throw std::runtime_error("cannot start " + program);

    const std::string wanted = "{\"state\":\"ready\"";
    std::string seen;
    double elapsed = -1;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        // Keep only what a match could still start in.
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find(wanted) != std::string::npos) {
            elapsed = millisecondsSince(start);
            break;
        }
        if (seen.size() > wanted.size()) seen.erase(0, seen.size() - wanted.size());
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(out[0]);
    if (elapsed < 0)
        throw std::runtime_error(std::string("no ready line with ") + sheetName(sheet));
    return elapsed;
}

void measureTimeToReady(const std::string& program, const fs::path& scratch) {
    std::printf("Time from item to Ready (median of %d runs, ms; ratio against --ui=none)\n",
                runsPerCase);
    std::printf("%-22s %10s %10s %7s %10s %7s\n", "preview", "none", "terminal", "ratio", "window",
                "ratio");
    struct Size {
        const char* name;
        std::size_t bytes;
    };
    for (const Size size : {Size{"10 KB", 10'000}, Size{"1 MB", 1'000'000},
                            Size{"25 MiB", std::size_t{25} * 1024 * 1024}}) {
        for (const bool spaces : {true, false}) {
            const fs::path input = scratch / "input.txt";
            const std::string text = textOf(size.bytes, spaces);
            std::ofstream(input, std::ios::binary)
                .write(text.data(), static_cast<std::streamsize>(text.size()));
            double figures[3];
            for (const Sheet sheet : {Sheet::none, Sheet::terminal, Sheet::window}) {
                std::vector<double> runs;
                for (int run = 0; run < runsPerCase; ++run) {
                    runs.push_back(timeToReady(program, input, sheet));
                }
                figures[static_cast<int>(sheet)] = median(runs);
            }
            const std::string name = std::string(size.name) + (spaces ? ", spaces" : ", unbroken");
            std::printf("%-22s %10.1f %10.1f %6.2fx %10.1f %6.2fx\n", name.c_str(), figures[0],
                        figures[1], figures[1] / figures[0], figures[2], figures[2] / figures[0]);
            std::fflush(stdout);
        }
    }
}

// ---- 2. The main thread during a 32 MiB share, in this process ----

// The longest gap between two beats of a 1 ms heartbeat on the main loop: how long the main
// thread was at most busy without coming back to its loop.
struct Heartbeat {
    Clock::time_point last = Clock::now();
    double longest = 0;
    void beat() {
        const Clock::time_point now = Clock::now();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
};

// One share of `file` through the controller with the real publisher: Send is pressed as soon
// as the item is ready, and `done` runs when the request has ended.
std::shared_ptr<ShareViewController> startShare(boost::asio::any_io_executor main,
                                                const fs::path& file, bool& completed,
                                                std::function<void()> done) {
    auto publisher = std::make_shared<Publisher>(Publisher::forRelay(main));
    auto controller = ShareViewController::create(
        main, [publisher](const ClipboardPayload& payload) { return publisher->publish(payload); });
    ExtensionItem item;
    item.attachments = std::vector<std::shared_ptr<ItemProvider>>{
        std::make_shared<FileItemProvider>(file, "public.data", backgroundExecutor())};
    auto request = std::make_shared<ExtensionContext>(std::vector<InputItem>{std::move(item)});
    request->setOutcomeHandler([&completed, done](const ExtensionContext::Outcome& outcome) {
        completed = outcome.kind == ExtensionContext::Outcome::Kind::completed;
        done();
    });
    controller->setExtensionContext(std::move(request));
    controller->loadView();
    const std::weak_ptr<ShareViewController> weak = controller;
    controller->sheet().addObserver([weak, main] {
        boost::asio::post(main, [weak] {
            const auto self = weak.lock();
            if (!self) return;
            if (self->sheet().sendButton.isEnabled() && !self->sheet().spinner.isAnimating()) {
                if (self->sheet().statusLabel.stringValue() != "Ready to send") {
                    throw std::runtime_error(self->sheet().previewLabel.stringValue());
                }
                self->sendTapped();
            }
        });
    });
    return controller;
}

double shareOnMainLoop(const fs::path& file, Sheet sheet) {
    MainThreadExecutor mainThread;
    const auto main = mainThread.executor();
    bool completed = false;
    auto controller = startShare(main, file, completed, [&] { mainThread.stop(); });

    std::optional<DrainedTerminal> pty;
    std::optional<TerminalSheet> terminal;
    if (sheet == Sheet::terminal) {
        pty.emplace();
        terminal.emplace(controller->sheet(), main, pty->slave());
        terminal->start();
    }

    Heartbeat heartbeat;
    boost::asio::steady_timer timer(mainThread.context());
    std::function<void()> beat = [&] {
        heartbeat.beat();
        timer.expires_after(std::chrono::milliseconds(1));
        timer.async_wait([&](boost::system::error_code error) {
            if (!error) beat();
        });
    };
    beat();
    controller->viewDidLoad();
    mainThread.run();
    if (terminal) terminal->stop();
    if (!completed) throw std::runtime_error("the share did not complete");
    return heartbeat.longest;
}

double shareInWindow(const fs::path& file) {
    QtMainThreadContext context;
    const boost::asio::any_io_executor main = context.get_executor();
    bool completed = false;
    auto controller = startShare(main, file, completed, [] { QCoreApplication::exit(0); });
    QtSheetView view(controller->sheet());
    Heartbeat heartbeat;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] { heartbeat.beat(); });
    timer.start();
    heartbeat.last = Clock::now();
    controller->viewDidLoad();
    view.show();
    QCoreApplication::exec();
    view.dismiss();
    if (!completed) throw std::runtime_error("the share did not complete");
    return heartbeat.longest;
}

void measureMainThread(const fs::path& scratch) {
    // A configured machine: the relay on loopback over ws, the settings in a scratch suite and
    // the secrets in a file store.
    DevelopmentRelay relay(DevelopmentRelayOptions{.token = "bench-token"});
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    const fs::path secrets = scratch / "secrets.json";
    ::setenv("QUINTARROW_SECRET_STORE", ("file:" + secrets.string()).c_str(), 1);
    PreferenceSuite::write(
        AppGroupIdentifier, "relayURL",
        boost::json::value("ws://127.0.0.1:" + std::to_string(relay.port()) + "/relay"));
    PreferenceSuite::write(AppGroupIdentifier, "deviceID", boost::json::value("bench"));
    PreferenceSuite::write(AppGroupIdentifier, "maxClipboardBytes",
                           boost::json::value(std::int64_t{64} * 1024 * 1024));
    FileSecureItemStore store(secrets);
    const KeychainStore keychain(store, BundleInformation::main());
    keychain.write("bench-pairing-code", "pairingCode", keychain.sharedAccessGroup());
    keychain.write("bench-token", "relayToken", keychain.sharedAccessGroup());

    const fs::path file = scratch / "share.bin";
    {
        std::string bytes(std::size_t{32} * 1024 * 1024, '\0');
        std::mt19937_64 random(1);
        for (char& byte : bytes) byte = static_cast<char>(random());
        std::ofstream(file, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::printf("\nLongest main-thread stretch without returning to its loop, 32 MiB file share\n");
    for (const Sheet sheet : {Sheet::none, Sheet::terminal, Sheet::window}) {
        const Clock::time_point start = Clock::now();
        const double longest =
            sheet == Sheet::window ? shareInWindow(file) : shareOnMainLoop(file, sheet);
        std::printf("%-9s longest stretch %7.1f ms (whole share %.0f ms)\n", sheetName(sheet),
                    longest, millisecondsSince(start));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The window on Qt's offscreen platform, here and in the children; the command looks for a
    // display before it starts Qt.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("DISPLAY")) ::setenv("DISPLAY", ":0", 1);
    const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string program =
        argc > 1 ? argv[1] : (here.parent_path() / "src/app/quintarrow-share").string();
    try {
        const fs::path scratch = scratchFolder();
        // The children find no configuration: each send fails at once after Ready.
        ::setenv("XDG_CONFIG_HOME", (scratch / "empty").c_str(), 1);
        ::setenv("QUINTARROW_SECRET_STORE", ("file:" + (scratch / "none.json").string()).c_str(),
                 1);
        measureTimeToReady(program, scratch);
        int qtArgc = 1;
        QApplication application(qtArgc, argv);
        measureMainThread(scratch);
        fs::remove_all(scratch);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sheet benchmark: %s\n", error.what());
        return 1;
    }
    return 0;
}
