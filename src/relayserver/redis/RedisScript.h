#pragma once

#include <string>
#include <vector>

namespace quintarrow {

/// A Lua script that a Redis store runs by its SHA-1 (EVALSHA), so that each call sends only
/// its keys and arguments. The store loads it (SCRIPT LOAD) on every new connection before any
/// call, which Redis answers in order.
class RedisScript {
public:
    explicit RedisScript(std::string body);

    /// `SCRIPT LOAD` of the body.
    std::vector<std::string> load() const;
    /// `EVALSHA SHA KEYCOUNT KEYS… ARGUMENTS…`.
    std::vector<std::string> call(std::vector<std::string> keys,
                                  std::vector<std::string> arguments) const;

    const std::string& sha1() const { return m_sha1; }

private:
    std::string m_body;
    std::string m_sha1;
};

}  // namespace quintarrow
