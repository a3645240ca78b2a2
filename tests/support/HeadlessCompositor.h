#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LineProgram.h"
#include "support/ReadyProgram.h"
#include "support/ScopedEnvironmentVariable.h"

extern char** environ;

namespace quintarrow::test {

/// A Wayland compositor of its own for a test, started headless in a runtime folder of its
/// own and ended (with everything it started) when this object goes.
///
/// sway refuses to run as root, so as root every compositor runs as the user `nobody` through
/// `setpriv` (the test, as root, still reaches its sockets). KWin and Mutter get a session bus
/// of their own (`dbus-run-session`). Debian's kwin_wayland carries a file capability that
/// some sandboxes refuse to execute; a copy of it, which carries none, runs everywhere.
/// Mutter also starts XWayland, whose display and XAUTHORITY it announces. The headless seats
/// of sway and Mutter have no keyboard, as a user's has, without which no window gets keyboard
/// focus (and on Mutter, Wayland clients such as wl-copy get no clipboard): a program started
/// by this object gives it one and keeps it, for sway a virtual keyboard client, for Mutter a
/// remote desktop session on its D-Bus interface, on a bus of the test's own that lets the
/// compositor's user in. KWin's seat has a keyboard of its own.
class HeadlessCompositor {
public:
    enum class Kind { sway, kwin, mutter };
    /// Whether the seats of sway and Mutter get a keyboard, as a user's has.
    enum class Seat { withKeyboard, withoutKeyboard };

    /// Throws `std::runtime_error` when the compositor cannot start or does not listen within
    /// 30 seconds (a missing compositor is a failure: scripts/install-deps installs them).
    explicit HeadlessCompositor(Kind kind, Seat seat = Seat::withKeyboard) : m_kind(kind) {
        char folder[] = "/tmp/quintarrow-compositor-XXXXXX";
        if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
        m_runtime = folder;
        const bool root = geteuid() == 0;
        if (root) {
            const passwd* nobody = getpwnam("nobody");
            if (!nobody) throw std::runtime_error("no user nobody to run the compositor as");
            if (chown(folder, nobody->pw_uid, nobody->pw_gid) != 0) {
                throw std::runtime_error("cannot hand the runtime folder to nobody");
            }
        }
        chmod(folder, 0700);
        prepareX11SocketFolder();

        std::vector<std::string> command;
        if (root) command = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        std::map<std::string, std::string> environment{
            {"XDG_RUNTIME_DIR", m_runtime.string()},
            {"HOME", m_runtime.string()},
            {"XDG_CONFIG_HOME", (m_runtime / "config").string()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        };
        switch (kind) {
            case Kind::sway:
                environment["WLR_BACKENDS"] = "headless";
                environment["WLR_LIBINPUT_NO_DEVICES"] = "1";
                environment["WLR_RENDERER"] = "pixman";
                // sway names its socket itself.
                command.insert(command.end(), {"sway", "--config", "/dev/null"});
                break;
            case Kind::kwin: {
                const std::filesystem::path copy = m_runtime / "kwin_wayland";
                std::filesystem::copy_file(binary("kwin_wayland"), copy);
                chmod(copy.c_str(), 0755);
                m_socket = "wayland-quintarrow";
                command.insert(command.end(),
                               {"dbus-run-session", "--", copy.string(), "--virtual", "--width",
                                "1280", "--height", "800", "--socket", m_socket});
                break;
            }
            case Kind::mutter: {
                const std::filesystem::path configuration = m_runtime / "bus.conf";
                std::ofstream(configuration) << busConfiguration;
                m_bus.emplace(std::vector<std::string>{"dbus-daemon", "--nofork",
                                                       "--config-file=" + configuration.string(),
                                                       "--print-address={fd}"});
                environment["DBUS_SESSION_BUS_ADDRESS"] = m_bus->firstLine();
                m_socket = "wayland-quintarrow";
                command.insert(command.end(),
                               {"mutter", "--headless", "--wayland", "--virtual-monitor",
                                "1280x800", "--wayland-display", m_socket});
                break;
            }
        }
        try {
            start(command, environment);
            waitUntilReady();
            if (seat == Seat::withKeyboard) giveKeyboard();
        } catch (...) {
            stop();
            throw;
        }
    }

    ~HeadlessCompositor() { stop(); }

    HeadlessCompositor(const HeadlessCompositor&) = delete;
    HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

    const std::filesystem::path& runtimeFolder() const { return m_runtime; }
    const std::string& waylandDisplay() const { return m_socket; }
    /// XWayland's display (":N") and its XAUTHORITY file, with Mutter.
    const std::optional<std::string>& x11Display() const { return m_x11Display; }
    const std::optional<std::string>& xauthority() const { return m_xauthority; }

    /// The environment of a client of this compositor: its runtime folder and display, DISPLAY
    /// and XAUTHORITY only for XWayland, no forced clipboard path.
    std::map<std::string, std::optional<std::string>> clientEnvironment() const {
        return {{"XDG_RUNTIME_DIR", m_runtime.string()},
                {"WAYLAND_DISPLAY", m_socket},
                {"DISPLAY", m_x11Display},
                {"XAUTHORITY", m_xauthority},
                {"QUINTARROW_CLIPBOARD", std::nullopt},
                {"QT_QPA_PLATFORM", std::nullopt}};
    }

    /// A shell prefix that runs a command as this compositor's client.
    std::string shellEnvironment() const {
        std::string unset = "env";
        std::string set;
        for (const auto& [name, value] : clientEnvironment()) {
            if (value) {
                set += " " + name + "='" + *value + "'";
            } else {
                unset += " -u " + name;
            }
        }
        const std::string prefix = unset + set;
        return prefix + " ";
    }

    /// What sway says of its windows (`swaymsg -t get_tree`), as JSON text.
    std::string swayTree() const {
        std::string socket;
        for (const auto& entry : std::filesystem::directory_iterator(m_runtime)) {
            if (entry.path().filename().string().starts_with("sway-ipc.")) socket = entry.path();
        }
        std::string tree;
        if (FILE* pipe =
                popen(("timeout 5 swaymsg -s '" + socket + "' -t get_tree").c_str(), "r")) {
            char chunk[65536];
            for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
                tree.append(chunk, n);
            pclose(pipe);
        }
        return tree;
    }

    /// What `wl-paste` reads from the clipboard as `type`, waiting 5 seconds at most; nothing
    /// when it cannot (KWin keeps a reader of an empty clipboard waiting for ever).
    std::optional<std::string> paste(const std::string& type) const {
        const std::string command = shellEnvironment() +
                                    "timeout 5 wl-paste --no-newline --type '" + type +
                                    "' 2>/dev/null";
        std::string bytes;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return std::nullopt;
        char chunk[65536];
        for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) bytes.append(chunk, n);
        const int status = pclose(pipe);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return bytes;
    }

    /// Puts the bytes of `file` on the clipboard as `type` with `wl-copy`, which stays in the
    /// background serving them until the clipboard is taken or the compositor ends.
    void copy(const std::filesystem::path& file, const std::string& type) const {
        const std::string command = shellEnvironment() + "timeout 10 wl-copy --type '" + type +
                                    "' < '" + file.string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("wl-copy failed");
    }

private:
    void stop() {
        m_keyboard.reset();
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            bool ended = false;
            // Mutter sometimes lets SIGTERM wait; what is left after a second is killed.
            for (int i = 0; i < 20 && !ended; ++i) {
                ended = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            kill(-m_pid, SIGKILL);
            if (!ended) waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        // XWayland killed with its compositor leaves its sockets and locks behind: the public
        // display's and the one Mutter keeps for its own services.
        for (const auto& display : {m_x11Display, m_servicesDisplay}) {
            if (!display) continue;
            const std::string number = display->substr(1);
            for (const std::string& leftover :
                 {"/tmp/.X11-unix/X" + number, "/tmp/.X" + number + "-lock"}) {
                std::error_code ignored;
                std::filesystem::remove(leftover, ignored);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_runtime, ignored);
    }

    static constexpr const char* busConfiguration = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

    void giveKeyboard() {
        // A program of its own holds the keyboard (tests/clipboard/VirtualKeyboard.cpp and
        // MutterKeyboard.cpp).
        if (m_kind == Kind::sway) {
            m_keyboard.emplace(std::vector<std::string>{QUINTARROW_VIRTUAL_KEYBOARD,
                                                        m_runtime.string(), m_socket});
        } else if (m_kind == Kind::mutter) {
            m_keyboard.emplace(
                std::vector<std::string>{QUINTARROW_MUTTER_KEYBOARD, m_bus->firstLine()});
        }
    }

    /// XWayland's sockets go in /tmp/.X11-unix, which a booted system makes (root's, 1777) and
    /// a fresh container lacks: Mutter running as `nobody` would make it under its umask, then
    /// refuse it as not writable by others. As root, one left so by such a run is mended.
    static void prepareX11SocketFolder() {
        const char* path = "/tmp/.X11-unix";
        const bool root = geteuid() == 0;
        struct stat status {};
        const bool made = mkdir(path, 01777) == 0;
        const bool astray = lstat(path, &status) == 0 && S_ISDIR(status.st_mode) &&
                            (status.st_uid != 0 || (status.st_mode & 07777) != 01777);
        if (root && astray && chown(path, 0, 0) != 0) return;
        if (made || (root && astray)) chmod(path, 01777);
    }

    static std::filesystem::path binary(const std::string& name) {
        for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (std::filesystem::exists(candidate)) return candidate;
        }
        throw std::runtime_error(name + " is not installed (scripts/install-deps installs it)");
    }

    void start(std::vector<std::string> command,
               const std::map<std::string, std::string>& environment) {
        std::vector<std::string> variables;
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& argument : command) argv.push_back(argument.data());
        argv.push_back(nullptr);
        m_log = m_runtime / "compositor.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A group of its own, so that the session bus and XWayland end with it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int started =
            posix_spawnp(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (started != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start " + command.front());
        }
    }

    std::string log() const {
        std::ifstream file(m_log);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    void waitUntilReady() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("the compositor ended at once:\n" + log());
            }
            if (ready()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the compositor did not start in time:\n" + log());
    }

    bool ready() {
        if (m_socket.empty()) {
            for (const auto& entry : std::filesystem::directory_iterator(m_runtime)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with("wayland-") && entry.is_socket()) m_socket = name;
            }
        }
        if (m_socket.empty() || !std::filesystem::exists(m_runtime / m_socket)) return false;
        if (m_kind != Kind::mutter) return true;
        // "Using public X11 display :N, …", then the XAUTHORITY file for it.
        const std::string text = log();
        const std::string marker = "Using public X11 display ";
        const auto at = text.find(marker);
        if (at == std::string::npos) return false;
        const auto end = text.find_first_of(", \n", at + marker.size());
        for (const auto& entry : std::filesystem::directory_iterator(m_runtime)) {
            if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) {
                m_xauthority = entry.path().string();
            }
        }
        if (!m_xauthority) return false;
        m_x11Display = text.substr(at + marker.size(), end - at - marker.size());
        const std::string services = "(using ";
        if (const auto from = text.find(services, at); from != std::string::npos) {
            const auto to = text.find(' ', from + services.size());
            m_servicesDisplay = text.substr(from + services.size(), to - from - services.size());
        }
        return true;
    }

    Kind m_kind;
    std::filesystem::path m_runtime;
    std::filesystem::path m_log;
    std::string m_socket;
    std::optional<std::string> m_x11Display;
    std::optional<std::string> m_xauthority;
    std::optional<std::string> m_servicesDisplay;
    std::optional<ReadyProgram> m_bus;
    std::optional<LineProgram> m_keyboard;
    pid_t m_pid = -1;
};

/// This process, and what it starts, as a client of the compositor for as long as this lives.
class CompositorClient {
public:
    explicit CompositorClient(const HeadlessCompositor& compositor) {
        for (const auto& [name, value] : compositor.clientEnvironment()) {
            m_variables.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
        }
    }

private:
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> m_variables;
};

/// The name of a compositor, for parameterised tests.
inline std::string compositorName(const testing::TestParamInfo<HeadlessCompositor::Kind>& info) {
    switch (info.param) {
        case HeadlessCompositor::Kind::sway:
            return "sway";
        case HeadlessCompositor::Kind::kwin:
            return "KWin";
        case HeadlessCompositor::Kind::mutter:
            return "Mutter";
    }
    return "unknown";
}

}  // namespace quintarrow::test
