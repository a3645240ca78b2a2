#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quintarrow {

/// An encrypted clipboard payload with the header fields that are bound to it as associated
/// data. `id` is what the relay's acknowledgement quotes.
struct EncryptedEnvelope {
    static constexpr std::size_t nonceSize = 24;
    static constexpr std::size_t tagSize = 16;

    std::string id;
    std::string sender;
    std::int64_t lamport = 0;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> expiresAt;
    std::array<std::uint8_t, nonceSize> nonce{};
    std::vector<std::uint8_t> ciphertext;

    bool operator==(const EncryptedEnvelope&) const = default;

    /// The header as compact JSON, keys in wire order.
    std::string headerJson() const;

    /// The binary form sent as one WebSocket message: "QTE1", the header's length as four
    /// bytes big-endian, the header, the ciphertext.
    std::vector<std::uint8_t> binary() const;

    /// Reads the binary form. Throws `QuintarrowProtocolError::malformed` for a message shorter
    /// than 8 bytes, another magic, a header length past the end, a header that is not the
    /// envelope's JSON object, a nonce that is not 24 bytes, or a ciphertext shorter than 16.
    static EncryptedEnvelope fromBinary(std::span<const std::uint8_t> message);

    /// The bytes that the binary form's first part takes ("QTE1", the length, the header), read
    /// from its first 8 bytes; nothing when they do not start an envelope or are fewer than 8.
    static std::optional<std::size_t> headSize(std::span<const std::uint8_t> start);

    /// Reads the binary form given as its first part (`headSize` bytes) and the rest, which
    /// becomes the ciphertext without a copy. Throws like `fromBinary`.
    static EncryptedEnvelope fromParts(std::span<const std::uint8_t> head,
                                       std::vector<std::uint8_t> ciphertext);

    /// The envelope of the binary form without its ciphertext, which is checked but not copied:
    /// what a relay needs. Throws like `fromBinary`.
    static EncryptedEnvelope headerOf(std::span<const std::uint8_t> message);
    /// The same from the start of a message of `messageSize` bytes, which must hold its first
    /// part (`headSize`) when the message is long enough to.
    static EncryptedEnvelope headerOf(std::span<const std::uint8_t> start, std::size_t messageSize);

private:
    /// The header fields of a first part whose size was checked.
    static EncryptedEnvelope readHead(std::span<const std::uint8_t> head);
};

}  // namespace quintarrow
