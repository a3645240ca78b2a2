// How the sheets keep up with large items, with the share controller, the real publisher and
// each sheet in this process. Run the release build: build/release/bench/quintarrow_sheet_bench
//
// 1. Time from item to Ready: a shared text of 10 KB, 1 MB and 25 MiB (words with spaces, and
//    one unbroken word), from viewDidLoad (the sheet made and shown before, as in the program,
//    and its cost printed apart) until the main loop is back after the sheet showed
//    "Ready to send", with no sheet (the floor), the terminal sheet on a pseudo-terminal and the
//    window on Qt's offscreen platform. Medians of a few runs, as ratios against the floor.
// 2. The longest stretch the main thread is busy without returning to its loop during a whole
//    32 MiB file share (load, Send, encryption, delivery to an in-process relay over ws and its
//    acknowledgement), measured by a 1 ms heartbeat on the main loop, with each sheet.
#include <poll.h>
#include <pty.h>
#include <time.h>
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

#include "platform/AppIdentifiers.h"
#include "platform/BundleInformation.h"
#include "platform/ExtensionContext.h"
#include "platform/FileSecureItemStore.h"
#include "platform/ItemProvider.h"
#include "platform/MainThread.h"
#include "platform/PreferenceSuite.h"
#include "relayserver/RelayServer.h"
#include "settings/KeychainStore.h"
#include "share/Publisher.h"
#include "share/ShareViewController.h"
#include "ui/qt/QtMainThreadExecutor.h"
#include "ui/qt/QtSheetView.h"
#include "ui/terminal/TerminalSheet.h"

namespace {

using namespace quintarrow;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int runsPerCase = 5;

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

enum class Sheet { none, terminal, window };
constexpr const char* sheetName(Sheet sheet) {
    return sheet == Sheet::none ? "none" : sheet == Sheet::terminal ? "terminal" : "window";
}

// CPU time of the calling thread, in milliseconds: on a machine shared with other work, what
// the main thread itself spent, whatever it waited for a processor.
double threadCpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The longest gap between two beats of a 1 ms heartbeat on the main loop: how long the main
// thread was at most busy without coming back to its loop, as the CPU time it spent in between
// and as wall time (the beat's own 1 ms and any wait for a processor included).
struct Heartbeat {
    Clock::time_point last = Clock::now();
    double lastCpu = threadCpuMilliseconds();
    double longest = 0;
    double longestCpu = 0;
    void beat() {
        const Clock::time_point now = Clock::now();
        const double cpu = threadCpuMilliseconds();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
        longestCpu = std::max(longestCpu, cpu - lastCpu);
        last = now;
        lastCpu = cpu;
    }
};

struct Run {
    double toReady = -1;
    double cpuToReady = -1;
    double setupCpu = 0;  // making and showing the sheet, before the item loads
    double longestStretch = 0;
    double longestCpuStretch = 0;
    bool completed = false;
    std::string status;
};

// One share of `attachment` through the controller with the real publisher and `sheet` on the
// main loop, from viewDidLoad until Ready (or, with `send`, until the request has ended: Send is
// pressed as soon as the item is ready). Ready counts once the main loop has come back after
// the sheet showed it.
Run share(Sheet sheet, std::shared_ptr<ItemProvider> attachment, bool send) {
    std::optional<MainThreadExecutor> loop;
    std::optional<QtMainThreadContext> qtLoop;
    boost::asio::any_io_executor main;
    std::function<void()> finish;
    if (sheet == Sheet::window) {
        qtLoop.emplace();
        main = qtLoop->get_executor();
        finish = [] { QCoreApplication::exit(0); };
    } else {
        loop.emplace();
        main = loop->executor();
        finish = [&loop] { loop->stop(); };
    }

    Run run;
    auto publisher = std::make_shared<Publisher>(Publisher::forRelay(main));
    auto controller = ShareViewController::create(
        main, [publisher](const ClipboardPayload& payload, UploadProgressHandler onProgress) {
            return publisher->publish(payload, std::move(onProgress));
        });
    ExtensionItem item;
    item.attachments = std::vector<std::shared_ptr<ItemProvider>>{std::move(attachment)};
    auto request = std::make_shared<ExtensionContext>(std::vector<InputItem>{std::move(item)});
    request->setOutcomeHandler([&](const ExtensionContext::Outcome& outcome) {
        run.completed = outcome.kind == ExtensionContext::Outcome::Kind::completed;
        finish();
    });
    controller->setExtensionContext(std::move(request));
    controller->loadView();
    // The clock starts when the item starts loading, with the sheet already up, as in the
    // program; making and showing the sheet is counted apart.
    Clock::time_point start;
    double startCpu = 0;
    bool checkQueued = false;
    SheetModel& model = controller->sheet();
    model.addObserver([&] {
        if (checkQueued) return;
        checkQueued = true;
        boost::asio::post(main, [&] {
            checkQueued = false;
            run.status = model.statusLabel.stringValue();
            const ShareState state = controller->state();
            if (state == ShareState::loadFailed || state == ShareState::sendFailed) {
                return finish();
            }
            if (state != ShareState::ready || run.toReady >= 0) return;
            run.toReady = millisecondsSince(start);
            run.cpuToReady = threadCpuMilliseconds() - startCpu;
            if (!send) return finish();
            controller->sendTapped();
        });
    });

    std::optional<DrainedTerminal> pty;
    std::optional<TerminalSheet> terminal;
    std::optional<QtSheetView> view;
    const double setupStartCpu = threadCpuMilliseconds();
    if (sheet == Sheet::terminal) {
        pty.emplace();
        terminal.emplace(model, main, pty->slave());
        terminal->start();
    } else if (sheet == Sheet::window) {
        view.emplace(model);
        view->show();
    }

    Heartbeat heartbeat;
    if (sheet == Sheet::window) {
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [&] { heartbeat.beat(); });
        timer.start();
        heartbeat.last = Clock::now();
        heartbeat.lastCpu = threadCpuMilliseconds();
        run.setupCpu = threadCpuMilliseconds() - setupStartCpu;
        start = Clock::now();
        startCpu = threadCpuMilliseconds();
        controller->viewDidLoad();
        QCoreApplication::exec();
        view->dismiss();
    } else {
        boost::asio::steady_timer timer(loop->context());
        std::function<void()> beat = [&] {
            heartbeat.beat();
            timer.expires_after(std::chrono::milliseconds(1));
            timer.async_wait([&](boost::system::error_code error) {
                if (!error) beat();
            });
        };
        beat();
        run.setupCpu = threadCpuMilliseconds() - setupStartCpu;
        start = Clock::now();
        startCpu = threadCpuMilliseconds();
        controller->viewDidLoad();
        loop->run();
        timer.cancel();
    }
    if (terminal) terminal->stop();
    run.longestStretch = heartbeat.longest;
    run.longestCpuStretch = heartbeat.longestCpu;
    return run;
}

std::shared_ptr<ItemProvider> textItem(const std::string& text) {
    return std::make_shared<InMemoryItemProvider>(
        std::vector<InMemoryItemProvider::Representation>{{"public.utf8-plain-text", text}},
        std::nullopt, backgroundExecutor());
}

void measureTimeToReady() {
    // Fonts, the terminal's character tables and the pool's threads, before anything counts.
    std::printf("Making and showing each sheet before the item loads, main-thread CPU in ms:");
    for (const Sheet sheet : {Sheet::none, Sheet::terminal, Sheet::window}) {
        share(sheet, textItem("warm-up"), false);
        std::printf(" %s %.2f", sheetName(sheet), share(sheet, textItem("x"), false).setupCpu);
    }
    std::printf("\n\n");
    std::printf(
        "Time from item to Ready, median of %d runs in ms: the main thread's CPU time, and wall\n"
        "time; ratios against no sheet\n",
        runsPerCase);
    std::printf("%-18s %9s %9s %6s %9s %6s | %9s %9s %6s %9s %6s\n", "preview", "cpu none",
                "terminal", "ratio", "window", "ratio", "wall none", "terminal", "ratio", "window",
                "ratio");
    struct Size {
        const char* name;
        std::size_t bytes;
    };
    for (const Size size : {Size{"10 KB", 10'000}, Size{"1 MB", 1'000'000},
                            Size{"25 MiB", std::size_t{25} * 1024 * 1024}}) {
        for (const bool spaces : {true, false}) {
            const std::string text = textOf(size.bytes, spaces);
            double cpu[3];
            double wall[3];
            for (const Sheet sheet : {Sheet::none, Sheet::terminal, Sheet::window}) {
                std::vector<double> cpuRuns;
                std::vector<double> wallRuns;
                for (int round = 0; round < runsPerCase; ++round) {
                    const Run run = share(sheet, textItem(text), false);
                    if (run.toReady < 0) throw std::runtime_error("not ready: " + run.status);
                    cpuRuns.push_back(run.cpuToReady);
                    wallRuns.push_back(run.toReady);
                }
                cpu[static_cast<int>(sheet)] = median(cpuRuns);
                wall[static_cast<int>(sheet)] = median(wallRuns);
            }
            const std::string name = std::string(size.name) + (spaces ? ", spaces" : ", unbroken");
            std::printf("%-18s %9.2f %9.2f %5.2fx %9.2f %5.2fx | %9.1f %9.1f %5.2fx %9.1f %5.2fx\n",
                        name.c_str(), cpu[0], cpu[1], cpu[1] / cpu[0], cpu[2], cpu[2] / cpu[0],
                        wall[0], wall[1], wall[1] / wall[0], wall[2], wall[2] / wall[0]);
            std::fflush(stdout);
        }
    }
}

void measureMainThread(const fs::path& scratch) {
    // A configured machine: the relay on loopback over ws, the settings in a scratch suite and
    // the secrets in a file store.
    RelayServer relay(RelayServerOptions{.token = "bench-token"});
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
        const Run run = share(
            sheet, std::make_shared<FileItemProvider>(file, "public.data", backgroundExecutor()),
            true);
        if (!run.completed) throw std::runtime_error("the share did not complete: " + run.status);
        std::printf(
            "%-9s longest stretch: %6.1f ms of main-thread CPU, %7.1f ms wall (whole share %.0f "
            "ms)\n",
            sheetName(sheet), run.longestCpuStretch, run.longestStretch, millisecondsSince(start));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    try {
        const fs::path scratch = scratchFolder();
        ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
        int qtArgc = 1;
        QApplication application(qtArgc, argv);
        measureTimeToReady();
        measureMainThread(scratch);
        fs::remove_all(scratch);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sheet benchmark: %s\n", error.what());
        return 1;
    }
    return 0;
}
