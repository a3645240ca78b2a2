/*
 * Listens on a loopback port and relays bytes between each accepted client and a backend. One
 * thread accepts and pairs the sockets, then hands each pair to a pump thread that copies both
 * ways and closes them at the end. The list of open sockets is shared under a mutex, so that
 * cutting connections or destroying the proxy can shut sockets down from another thread and let
 * the pumps finish by themselves.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quintarrow::test {

/// A TCP proxy on loopback standing in for a load balancer: each connection goes to the first
/// backend port that accepts it, and both directions are copied until either side ends. It
/// counts what the backends send, and can cut every connection, as a network that goes away.
class TcpProxy {
public:
    explicit TcpProxy(std::vector<std::uint16_t> backends) : m_backends(std::move(backends)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port in the address is still 0, so bind lets the system pick a free one and
        // getsockname reads it back.
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_listener, 64) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("the proxy cannot listen");
        }
        m_port = ntohs(address.sin_port);
        // Started last, once the listener and the port are ready for the new thread.
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    ~TcpProxy() {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        // The acceptor must be gone before the pumps are swapped out, or it could still add one
        // that nobody joins.
        m_acceptor.join();
        ::close(m_listener);
        // Joined without the lock, which each pump takes as it ends.
        std::vector<std::thread> pumps;
        {
            std::lock_guard lock(m_mutex);
            pumps.swap(m_pumps);
            for (int socket : m_open) ::shutdown(socket, SHUT_RDWR);
        }
        for (auto& pump : pumps) pump.join();
    }

    std::uint16_t port() const { return m_port; }

    /// The bytes copied from backends to clients so far.
    std::uint64_t downloaded() const { return m_downloaded; }

    /// Ends every connection under way; later ones go through again.
    void cutAll() {
        std::lock_guard lock(m_mutex);
        // Only shut down here: the pump then reads end of stream and does the closing itself.
        for (int socket : m_open) ::shutdown(socket, SHUT_RDWR);
    }

private:
    static int connectTo(std::uint16_t port) {
        int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket);
            return -1;
        }
        return socket;
    }

    void acceptLoop() {
        for (;;) {
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0 || m_stopping) {
                if (client >= 0) ::close(client);
                return;
            }
            int backend = -1;
            // Tried in order for each connection: with backends {A, B}, B is used only while A
            // does not accept.
            for (auto port : m_backends) {
                backend = connectTo(port);
                if (backend >= 0) break;
            }
            if (backend < 0) {
                ::close(client);
                continue;
            }
            // Both sockets and their pump are recorded under one lock, so a cut never sees half a
            // pair.
            std::lock_guard lock(m_mutex);
            m_open.push_back(client);
            m_open.push_back(backend);
            m_pumps.emplace_back([this, client, backend] { pump(client, backend); });
        }
    }

    void pump(int client, int backend) {
        char buffer[65536];
        pollfd ends[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
        while (!m_stopping) {
            // The timeout bounds how long an idle pump takes to notice m_stopping.
            if (::poll(ends, 2, 200) < 0) break;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                auto size = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
                if (size <= 0) {
                    done = true;
                    break;
                }
                // A send may take only part: of 1000 bytes with 400 sent, the next round sends 600
                // from offset 400.
                for (ssize_t sent = 0; sent < size && !done;) {
                    auto more = ::send(ends[1 - i].fd, buffer + sent, size - sent, MSG_NOSIGNAL);
                    if (more <= 0) done = true;
                    // Index 1 is the backend, so only bytes that reached the client count.
                    if (more > 0 && i == 1) m_downloaded += std::uint64_t(more);
                    sent += more;
                }
            }
            if (done) break;
        }
        std::lock_guard lock(m_mutex);
        // Removed from the list and closed under the same lock; otherwise a cut could shut down a
        // descriptor number already reused by another connection.
        std::erase_if(m_open, [&](int socket) { return socket == client || socket == backend; });
        ::close(client);
        ::close(backend);
    }

    std::vector<std::uint16_t> m_backends;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    // Finished pumps stay here until the destructor joins them.
    std::vector<std::thread> m_pumps;
    std::vector<int> m_open;
    std::atomic<std::uint64_t> m_downloaded{0};
};

}  // namespace quintarrow::test
