/*
 * Chooses the room store from `options.store` alone and hands it the limits it takes.
 */
#include "relayserver/RoomStoreFactory.h"

#include <stdexcept>

#include "relayserver/MemoryRoomStore.h"
#include "relayserver/redis/RedisRoomStore.h"

namespace quintarrow {

std::unique_ptr<RoomStore> makeRoomStore(boost::asio::any_io_executor executor,
                                         const RelayServerOptions& options) {
    if (options.store.empty()) {
        return std::make_unique<MemoryRoomStore>(
            std::move(executor), MemoryRoomStoreOptions{.roomByteLimit = options.roomByteLimit,
                                                        .totalByteLimit = options.totalByteLimit,
                                                        .keepFor = options.keepFor});
    }
    // `parse` throws before the store is constructed, so text that is no Redis address never falls
    // back to memory. `totalByteLimit` is not passed on; only the in-memory store is given it.
    return std::make_unique<RedisRoomStore>(
        std::move(executor), RedisRoomStoreOptions{.address = RedisAddress::parse(options.store),
                                                   .roomByteLimit = options.roomByteLimit,
                                                   .keepFor = options.keepFor});
}

}  // namespace quintarrow
