// The development relay's reader of a client's first message: a hello is read with a room and
// a device identifier that are never empty, or refused; never an exception.
#include "FuzzSupport.h"
#include "devrelay/RelayHello.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto hello = readRelayHello(fuzz::text(data, size));
    if (hello) {
        fuzz::require(!hello->first.empty(), "a room is never empty");
        fuzz::require(!hello->second.id.empty(), "a device identifier is never empty");
    }
    return 0;
}
