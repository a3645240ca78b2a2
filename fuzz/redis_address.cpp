// The relay's --store address: anything is either refused with a readable error or read as an
// address that the connection uses as written (no NUL cutting a host or a path short, a socket
// path that fits a socket address) and that `describe` gives back as text read the same way.
#include <sys/un.h>

#include <stdexcept>

#include "FuzzSupport.h"
#include "relayserver/redis/RedisAddress.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RedisAddress address;
    try {
        address = RedisAddress::parse(std::string(fuzz::text(data, size)));
    } catch (const std::runtime_error& error) {
        fuzz::require(error.what()[0] != '\0', "a refusal says why");
        return 0;
    }
    if (address.socketPath.empty()) {
        fuzz::require(!address.host.empty(), "a host or a socket path");
        fuzz::require(address.port != 0, "a port to connect to");
        fuzz::require(address.host.find('\0') == std::string::npos, "the host as written");
    } else {
        fuzz::require(address.host.empty(), "a socket path and no host");
        fuzz::require(address.socketPath.find('\0') == std::string::npos, "the path as written");
        fuzz::require(address.socketPath.size() < sizeof(sockaddr_un::sun_path),
                      "the path fits a socket address");
    }
    RedisAddress again;
    try {
        again = RedisAddress::parse(address.describe());
    } catch (const std::runtime_error&) {
        fuzz::require(false, "the description reads back");
    }
    fuzz::require(again == address, "the description reads back as the same address");
    return 0;
}
