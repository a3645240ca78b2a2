#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "relayserver/RelayServer.h"
#include "relayserver/RoomStore.h"

namespace quintarrow {

/// The store that `options.store` names: in memory when empty. Throws `std::runtime_error` with
/// a readable text for a store that is not understood or cannot be reached.
std::unique_ptr<RoomStore> makeRoomStore(boost::asio::any_io_executor executor,
                                         const RelayServerOptions& options);

}  // namespace quintarrow
