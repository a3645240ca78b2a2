#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/RelayProcess.h"

namespace quintarrow::test {

/// The Unix socket of the redis-server that `startRedisServer` runs in `folder`.
inline std::string redisSocketPath(const std::filesystem::path& folder) {
    return (folder / "redis.sock").string();
}

/// A real redis-server on a Unix socket in `folder`, keeping its append-only file there, once
/// it is ready for connections; `extra` arguments follow the defaults.
inline std::unique_ptr<RelayProcess> startRedisServer(const std::filesystem::path& folder,
                                                      std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {
        "--port",           "0",   "--unixsocket", redisSocketPath(folder),
        "--unixsocketperm", "700", "--dir",        folder.string(),
        "--appendonly",     "yes", "--save",       "",
        "--logfile",        ""};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto redis = std::make_unique<RelayProcess>("/usr/bin/redis-server",
                                                RelayProcess::Options{std::move(arguments)});
    const auto started = redis->readUntil("ready to accept connections");
    EXPECT_NE(started.find("ready to accept connections"), std::string::npos) << started;
    return redis;
}

}  // namespace quintarrow::test
