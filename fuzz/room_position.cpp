// The room-position file. A position is read only from a file that is exactly the three lines
// this receiver writes for its relay and room, and then it is the third line.
#include "FuzzSupport.h"
#include "receive/RoomPosition.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    const std::string relay = "wss://relay.example/";
    const std::string room(64, 'a');
    const auto position = parseRoomPosition(text, relay, room);
    if (position) {
        fuzz::require(text == relay + '\n' + room + '\n' + *position + '\n',
                      "only the file written for this relay and room");
    }
    const std::string written =
        relay + '\n' + room + '\n' + std::string(text.substr(0, 128)) + '\n';
    const bool oneLine = text.substr(0, 128).find('\n') == std::string_view::npos;
    fuzz::require(parseRoomPosition(written, relay, room).has_value() == oneLine,
                  "what is written is read back");
    return 0;
}
