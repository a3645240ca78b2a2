#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/ClipboardPayload.h"
#include "protocol/StreamEncryption.h"

namespace quintarrow {

/// An envelope's binary message that is made as it is written, a part at a time: the files'
/// base64url text is encoded and everything after the header encrypted just before each part
/// goes out, into a buffer of a part's size. A large file is so never held a second time, as
/// text or ciphertext. Made by `QuintarrowCrypto::beginSeal`, which does everything that can
/// fail first; making the parts cannot fail.
class EnvelopeSealing {
public:
    /// `start` is the message with the files' text left out: the magic, the header's length,
    /// the header, and from `plaintextStart` on the payload's wire form; each of `deferred` goes
    /// in at its offset of `start`.
    EnvelopeSealing(std::string start, std::size_t plaintextStart,
                    std::vector<DeferredBase64url> deferred,
                    std::span<const std::uint8_t, StreamEncryption::keySize> key,
                    std::span<const std::uint8_t, StreamEncryption::nonceSize> nonce,
                    std::span<const std::uint8_t> associatedData);

    /// The whole message's size.
    std::size_t size() const { return m_size; }
    /// How much of it the parts so far have made.
    std::size_t made() const { return m_made; }

    /// Makes the next part of the message into `part`: as much as it holds or what is left, if
    /// less; returns how much, 0 once all of it has been made.
    std::size_t next(std::span<std::uint8_t> part);

private:
    void writePlaintext(std::uint8_t* out, std::size_t count);
    std::size_t writeFileText(std::uint8_t* out, std::size_t count);

    std::string m_start;
    std::size_t m_plaintextStart;
    std::vector<DeferredBase64url> m_deferred;
    std::unique_ptr<StreamEncryption> m_encryption;
    std::size_t m_size;
    std::size_t m_made = 0;
    // Where the plaintext's making stands: in `start`, in the files, and the characters of a
    // group of 4 that did not fit into the last part.
    std::size_t m_startUsed = 0;
    std::size_t m_nextFile = 0;
    std::size_t m_fileCharacters = 0;
    std::array<std::uint8_t, 4> m_carried{};
    std::size_t m_carriedFrom = 0;
    std::size_t m_carriedTo = 0;
    std::optional<std::array<std::uint8_t, StreamEncryption::tagSize>> m_tag;
};

}  // namespace quintarrow
