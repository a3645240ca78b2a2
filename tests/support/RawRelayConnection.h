#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace quintarrow::test {

/// A WebSocket client written out by hand over a plain socket, for what a well-behaved client
/// never does: stop reading, send odd hellos, hold connections open. Blocking, loopback only.
class RawRelayConnection {
public:
    struct Frame {
        int opcode = 0;  // 1 text, 2 binary, 8 close
        std::string payload;
        /// How many frames the message came in.
        int frames = 0;
        /// For a control frame that came in the middle of a message: the bytes of the message
        /// that came before it, which then never ends.
        std::size_t unfinished = 0;

        /// The status of a close frame, 0 otherwise.
        int closeCode() const {
            if (opcode != 8 || payload.size() < 2) return 0;
            return (std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]);
        }
    };

    /// Connects to 127.0.0.1:port. A receive buffer size other than 0 is set before connecting,
    /// so that a device that never reads backs up quickly.
    explicit RawRelayConnection(std::uint16_t port, int receiveBuffer = 0) {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0) throw std::runtime_error("socket failed");
        if (receiveBuffer > 0) {
            ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_socket);
            throw std::runtime_error("connect failed");
        }
    }
    ~RawRelayConnection() { ::close(m_socket); }
    RawRelayConnection(const RawRelayConnection&) = delete;
    RawRelayConnection& operator=(const RawRelayConnection&) = delete;

    /// Sends the upgrade request and returns the status of the answer, 0 when the relay closed
    /// the connection instead.
    int upgrade(const std::string& token) {
        sendAll(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: quintarrow.relay.v1\r\n"
            "Authorization: Bearer " +
            token + "\r\n\r\n");
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c = 0;
            if (!receive(&c, 1, std::chrono::seconds(10))) return 0;
            head.push_back(c);
        }
        return std::stoi(head.substr(9, 3));
    }

    void sendText(const std::string& text) { sendFrame(1, text); }
    void sendBinary(const std::string& bytes) { sendFrame(2, bytes); }

    /// The next message (its fragments joined), or nothing when the connection ended or none
    /// came in time. A control frame in the middle of a message comes on its own, and what came
    /// of the message is dropped. A reader that knows how large an envelope (a binary message) will
    /// be, as a device does from its header, gives `expected` and gets it in one allocation
    /// however many frames it comes in.
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                   std::size_t expected = 0) {
        Frame message;
        for (bool first = true;; first = false) {
            unsigned char head[2];
            if (!receive(head, 2, timeout)) return std::nullopt;
            if (!first && (head[0] & 0x08) != 0) {
                const std::size_t unfinished = message.payload.size();
                message = Frame{head[0] & 0x0f, {}, 0, unfinished};
            }
            ++message.frames;
            if (first) message.opcode = head[0] & 0x0f;
            if (first && message.opcode == 2) message.payload.reserve(expected);
            std::uint64_t length = head[1] & 0x7f;
            if (length >= 126) {
                unsigned char extended[8];
                std::size_t size = length == 126 ? 2 : 8;
                if (!receive(extended, size, timeout)) return std::nullopt;
                length = 0;
                for (std::size_t i = 0; i < size; ++i) length = (length << 8) | extended[i];
            }
            auto start = message.payload.size();
            message.payload.resize(start + length);
            if (length > 0 && !receive(message.payload.data() + start, length, timeout)) {
                return std::nullopt;
            }
            if ((head[0] & 0x80) != 0) return message;
        }
    }

    int fd() const { return m_socket; }

    /// Sends only the head of a final frame of `length` bytes, masked with a zero key so that its
    /// payload can follow as it is, in parts, with `sendRaw`.
    void startFrame(int opcode, std::uint64_t length) {
        std::string head;
        head.push_back(char(0x80 | opcode));
        head.push_back(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) head.push_back(char((length >> shift) & 0xff));
        head.append(4, '\0');
        sendAll(head);
    }
    void sendRaw(const std::string& bytes) { sendAll(bytes); }

private:
    void sendFrame(int opcode, const std::string& payload) {
        std::string frame;
        frame.push_back(char(0x80 | opcode));
        if (payload.size() < 126) {
            frame.push_back(char(0x80 | payload.size()));
        } else if (payload.size() < 65536) {
            frame.push_back(char(0x80 | 126));
            frame.push_back(char(payload.size() >> 8));
            frame.push_back(char(payload.size() & 0xff));
        } else {
            frame.push_back(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame.push_back(char((std::uint64_t(payload.size()) >> shift) & 0xff));
            }
        }
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        auto start = frame.size();
        frame += payload;
        for (std::size_t i = start; i < frame.size(); ++i) frame[i] ^= mask[(i - start) % 4];
        sendAll(frame);
    }

    void sendAll(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            auto size = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (size <= 0) throw std::runtime_error("send failed");
            sent += std::size_t(size);
        }
    }

    bool receive(void* into, std::size_t size, std::chrono::milliseconds timeout) {
        auto* bytes = static_cast<char*>(into);
        std::size_t got = 0;
        while (got < size) {
            pollfd ready{m_socket, POLLIN, 0};
            if (::poll(&ready, 1, int(timeout.count())) <= 0) return false;
            auto size_read = ::recv(m_socket, bytes + got, size - got, 0);
            if (size_read <= 0) return false;
            got += std::size_t(size_read);
        }
        return true;
    }

    int m_socket = -1;
};

}  // namespace quintarrow::test
