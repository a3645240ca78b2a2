// The relay service's reader of a client's first message: a hello is read with a room
// identifier and a device identifier that is never empty, or refused; never an exception.
#include "FuzzSupport.h"
#include "protocol/RelayMessages.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto hello = readRelayHello(fuzz::text(data, size));
    if (hello) {
        fuzz::require(isRoomIdentifier(hello->room), "a room identifier");
        fuzz::require(!hello->device.id.empty(), "a device identifier is never empty");
    }
    return 0;
}
