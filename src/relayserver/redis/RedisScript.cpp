/*
 * Builds the argument lists of the two Redis commands that load a Lua script and run it by digest.
 * The digest is computed once, at construction, from the same bytes that load() sends, so the name
 * call() uses is the one under which Redis caches the script.
 */
#include "relayserver/redis/RedisScript.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

namespace quintarrow {

namespace {

std::string hexSha1(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("Cannot compute a script's SHA-1.");
    }
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back("0123456789abcdef"[digest[i] >> 4]);
        hex.push_back("0123456789abcdef"[digest[i] & 15]);
    }
    return hex;
}

}  // namespace

// The hash reads m_body because the parameter has been moved from by then; m_body must therefore
// stay declared before m_sha1.
RedisScript::RedisScript(std::string body) : m_body(std::move(body)), m_sha1(hexSha1(m_body)) {}

std::vector<std::string> RedisScript::load() const { return {"SCRIPT", "LOAD", m_body}; }

std::vector<std::string> RedisScript::call(std::vector<std::string> keys,
                                           std::vector<std::string> arguments) const {
    // The key count tells Redis where the keys end: two keys and one argument make six elements,
    // with "2" in third place.
    std::vector<std::string> command = {"EVALSHA", m_sha1, std::to_string(keys.size())};
    command.reserve(command.size() + keys.size() + arguments.size());
    for (auto& key : keys) command.push_back(std::move(key));
    for (auto& argument : arguments) command.push_back(std::move(argument));
    return command;
}

}  // namespace quintarrow
