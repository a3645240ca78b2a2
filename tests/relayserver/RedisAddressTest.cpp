/*
 * Runs two tables of address texts through RedisAddress::parse. Accepted texts must give the
 * expected host, port and socket path, and what describe() writes for them must parse back to an
 * equal address. Refused texts must throw a std::runtime_error whose message matches word for
 * word, so rewording a message in the parser means changing it here too.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "relayserver/redis/RedisAddress.h"

namespace quintarrow {
namespace {

// A missing port reads as 6379, which a socket address carries too, and brackets around an IPv6
// host are dropped. The longest path accepted is a slash and 106 letters, 107 bytes; the refusal
// table tries 108.
TEST(RedisAddress, ReadsWhatTheConnectionUsesAsWrittenAndDescribesItTheSameWay) {
    struct Case {
        std::string text;
        RedisAddress address;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6380", {"127.0.0.1", 6380, ""}},
        {"redis://localhost", {"localhost", 6379, ""}},
        {"redis://localhost/", {"localhost", 6379, ""}},
        {"redis://[::1]:7000", {"::1", 7000, ""}},
        {"redis://[::1]", {"::1", 6379, ""}},
        {"unix:/run/redis/redis.sock", {"", 6379, "/run/redis/redis.sock"}},
        {"unix:/" + std::string(106, 's'), {"", 6379, "/" + std::string(106, 's')}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        const auto address = RedisAddress::parse(row.text);
        EXPECT_EQ(address, row.address);
        EXPECT_EQ(RedisAddress::parse(address.describe()), address);
    }
}

TEST(RedisAddress, RefusesWhatNamesNoServerOrWouldConnectElsewhere) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    const std::string nulMessage = "A store address cannot hold a NUL byte.";
    const Case cases[] = {
        {"other scheme", "memory",
         "\"memory\" is not a store; use memory, redis://HOST:PORT or unix:PATH."},
        {"no socket path", "unix:", "unix: needs a socket path."},
        {"no host", "redis://:6379", "\"redis://:6379\" names no Redis host."},
        {"user", "redis://u@h", "\"redis://u@h\" names no Redis host."},
        {"unclosed bracket", "redis://[::1", "\"redis://[::1\" lacks a ']'."},
        {"after the bracket", "redis://[::1]x", "\"redis://[::1]x\" is not HOST:PORT."},
        {"port 0", "redis://h:0", "'0' is not a port number."},
        {"port too large", "redis://h:65536", "'65536' is not a port number."},
        {"port with a sign", "redis://h:+1", "'+1' is not a port number."},
        // A NUL would cut the host or the path short; a bracket inside would not read back.
        {"NUL in the host", std::string("redis://1\0\0.0.1:6379", 20), nulMessage},
        {"NUL in the path", std::string("unix:/run/a\0b", 13), nulMessage},
        {"bracket inside", "redis://[[]", "\"redis://[[]\" names no Redis host."},
        {"bracket after the host", "redis://a]:1", "\"redis://a]:1\" names no Redis host."},
        // The connection would cut this path short and connect to another socket.
        {"path too long", "unix:/" + std::string(107, 's'),
         "The socket path after unix: is longer than 107 bytes."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        try {
            RedisAddress::parse(row.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), row.message);
        }
    }
}

}  // namespace
}  // namespace quintarrow
