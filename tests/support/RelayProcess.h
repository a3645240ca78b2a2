#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quintarrow::test {

/// `quintarrow relay` (or another program) run as a child process, with its standard output and
/// error read through one pipe. Killed with SIGKILL at the end unless it was stopped before.
class RelayProcess {
public:
    struct Options {
        std::vector<std::string> arguments;  // after the program
        /// Extra environment entries, NAME=VALUE.
        std::vector<std::string> environment;
        /// Lowers the child's descriptor limit when not 0.
        rlim_t descriptorLimit = 0;
    };

    RelayProcess(const std::string& program, Options options) {
        std::vector<std::string> arguments{program};
        arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        environment.insert(environment.end(), options.environment.begin(),
                           options.environment.end());
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            dup2(output[1], STDOUT_FILENO);
            dup2(output[1], STDERR_FILENO);
            if (options.descriptorLimit != 0) {
                rlimit limit{options.descriptorLimit, options.descriptorLimit};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(output[1]);
        m_output = output[0];
    }

    ~RelayProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_output);
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    pid_t pid() const { return m_pid; }

    /// Everything printed so far and until `wanted` appears (or 20 s pass, or the output ends).
    std::string readUntil(const std::string& wanted) {
        std::array<char, 4096> chunk{};
        while (m_text.find(wanted, m_seen) == std::string::npos) {
            pollfd ready{m_output, POLLIN, 0};
            if (poll(&ready, 1, 20000) <= 0) break;
            auto size = read(m_output, chunk.data(), chunk.size());
            if (size <= 0) {
                m_outputEnded = true;
                break;
            }
            m_text.append(chunk.data(), std::size_t(size));
        }
        auto found = m_text.find(wanted, m_seen);
        auto end = found == std::string::npos ? m_text.size() : found + wanted.size();
        auto text = m_text.substr(m_seen, end - m_seen);
        m_seen = end;
        return text;
    }

    /// Whether the process's output has ended (it exited, or closed it).
    bool outputEnded() const { return m_outputEnded; }

    /// The port of "listening on ws://ADDRESS:PORT/", 0 when the relay did not say so (what it
    /// said instead goes to `said`).
    std::uint16_t waitForPort(std::string* said = nullptr) {
        auto line = readUntil("/\n");
        if (said != nullptr) *said = line;
        auto at = line.find("listening on ");
        if (at == std::string::npos) return 0;
        auto end = line.rfind('/');
        auto colon = line.rfind(':', end);
        return std::uint16_t(std::stoi(line.substr(colon + 1, end - colon - 1)));
    }

    /// SIGTERM, then the exit status (as waitpid gives it).
    int stop() {
        kill(m_pid, SIGTERM);
        return wait();
    }
    /// SIGTERM, then the exit status once the process has ended, or nothing when it is still
    /// running after `patience` (it is then left running).
    std::optional<int> stopWithin(std::chrono::milliseconds patience) {
        kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        do {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }
    /// Whether the process is still running (it has not ended, nor been waited for).
    bool running() {
        if (m_pid <= 0) return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == 0) return true;
        m_pid = -1;
        return false;
    }
    /// The signals the process ignores, as the SigIgn line of /proc/PID/status gives them.
    std::uint64_t ignoredSignals() const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigIgn:")) return std::stoull(line.substr(7), nullptr, 16);
        }
        return 0;
    }
    /// SIGKILL, and waits.
    void killHard() {
        kill(m_pid, SIGKILL);
        wait();
    }

    /// A field of /proc/PID/status in KiB, e.g. "VmRSS" or "VmHWM".
    std::size_t statusKilobytes(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
        }
        return 0;
    }

    /// User plus system CPU time so far, in clock ticks.
    long cpuTicks() const {
        std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long user = 0;
        long system = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index == 14) user = std::stol(field);
            if (index == 15) system = std::stol(field);
        }
        return user + system;
    }

private:
    int wait() {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_text;
    std::size_t m_seen = 0;
    std::atomic<bool> m_outputEnded = false;
};

}  // namespace quintarrow::test
