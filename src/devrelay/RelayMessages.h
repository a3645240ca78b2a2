#pragma once

#include <string_view>
#include <vector>

#include "core/RelayEvent.h"
#include "devrelay/RoomStore.h"

namespace quintarrow {

/// The relay's text messages, as compact JSON ready to queue.
SharedBytes welcomeMessage(const std::vector<RelayDevice>& peers);
/// `peer-joined` or `peer-left`.
SharedBytes presenceMessage(std::string_view type, const RelayDevice& device);
SharedBytes ackMessage(std::string_view envelopeID);
SharedBytes errorMessage(std::string_view text);

}  // namespace quintarrow
