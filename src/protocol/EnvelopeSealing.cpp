/*
 * Produces the message piece by piece: the constructor fixes its size, then each call of `next`
 * writes plaintext into the caller's buffer, encrypts it in place and, past the plaintext's end,
 * adds the tag. `writePlaintext` merges the start text with the files' text, which `writeFileText`
 * encodes from where it last stopped. Positions live in members, so parts come strictly in order,
 * though their sizes may vary.
 */
#include "protocol/EnvelopeSealing.h"

#include <algorithm>
#include <cstring>

#include "protocol/Base64Url.h"

namespace quintarrow {

EnvelopeSealing::EnvelopeSealing(std::string start, std::size_t plaintextStart,
                                 std::vector<DeferredBase64url> deferred,
                                 std::span<const std::uint8_t, StreamEncryption::keySize> key,
                                 std::span<const std::uint8_t, StreamEncryption::nonceSize> nonce,
                                 std::span<const std::uint8_t> associatedData)
    : m_start(std::move(start)),
      m_plaintextStart(plaintextStart),
      m_deferred(std::move(deferred)),
      m_encryption(std::make_unique<StreamEncryption>(key, nonce, associatedData)),
      m_size(m_start.size() + StreamEncryption::tagSize) {
    // The size is settled here from the files' byte counts, so their bytes must stay unchanged
    // until the last part.
    for (const DeferredBase64url& file : m_deferred) m_size += base64urlLength(file.bytes->size());
}

std::size_t EnvelopeSealing::next(std::span<std::uint8_t> part) {
    const std::size_t count = std::min(part.size(), m_size - m_made);
    std::uint8_t* const out = part.data();
    const std::size_t plaintextEnd = m_size - StreamEncryption::tagSize;
    // Zero once only the tag is left. With the plaintext ending at 100, 90 made and a count of 15,
    // it is 100 - 90 = 10, and the tag's first 5 bytes follow.
    const std::size_t plainCount =
        std::min(m_made + count, plaintextEnd) - std::min(m_made, plaintextEnd);
    writePlaintext(out, plainCount);
    const std::size_t encryptFrom = std::max(m_made, m_plaintextStart);
    if (encryptFrom < m_made + plainCount) {
        m_encryption->encrypt({out + (encryptFrom - m_made), m_made + plainCount - encryptFrom});
    }
    if (m_made + count > plaintextEnd) {
        // The tag is taken only after the last plaintext is encrypted, and kept because it may be
        // split over several parts.
        if (!m_tag) {
            m_tag = m_encryption->finish();
            m_encryption.reset();
        }
        const std::size_t tagFrom = std::max(m_made, plaintextEnd) - plaintextEnd;
        const std::size_t tagTo = m_made + count - plaintextEnd;
        std::memcpy(out + plainCount, m_tag->data() + tagFrom, tagTo - tagFrom);
    }
    m_made += count;
    return count;
}

// The message before encryption: `start`, with each file's text where it belongs.
void EnvelopeSealing::writePlaintext(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        std::size_t written = 0;
        // Carried characters go first: they precede whatever follows, even when their file already
        // counts as done.
        if (m_carriedFrom < m_carriedTo) {
            written = std::min(count, m_carriedTo - m_carriedFrom);
            std::memcpy(out, m_carried.data() + m_carriedFrom, written);
            m_carriedFrom += written;
        } else if (m_nextFile < m_deferred.size() && m_deferred[m_nextFile].offset == m_startUsed) {
            written = writeFileText(out, count);
        } else {
            // Offsets must ascend and stay within `m_start`; one already passed would make the
            // subtraction below wrap around.
            const std::size_t until =
                m_nextFile < m_deferred.size() ? m_deferred[m_nextFile].offset : m_start.size();
            written = std::min(count, until - m_startUsed);
            std::memcpy(out, m_start.data() + m_startUsed, written);
            m_startUsed += written;
        }
        out += written;
        count -= written;
    }
}

// Up to `count` characters of the current file's text, in whole groups of 4 but for the last;
// a group that does not fit is made whole and its rest carried into the next part.
std::size_t EnvelopeSealing::writeFileText(std::uint8_t* out, std::size_t count) {
    const std::vector<std::uint8_t>& bytes = *m_deferred[m_nextFile].bytes;
    const std::size_t length = base64urlLength(bytes.size());
    // Exact, since a split group is counted whole and `m_fileCharacters` is thus a multiple of 4
    // here.
    const std::size_t from = m_fileCharacters / 4 * 3;
    std::size_t written = 0;
    if (length - m_fileCharacters <= count) {
        writeBase64url(reinterpret_cast<char*>(out), {bytes.data() + from, bytes.size() - from});
        written = length - m_fileCharacters;
        m_fileCharacters = length;
    } else {
        const std::size_t groups = count / 4;
        writeBase64url(reinterpret_cast<char*>(out), {bytes.data() + from, groups * 3});
        written = groups * 4;
        m_fileCharacters += written;
        // For 9 bytes (12 characters) and a count of 6, 3 bytes give 4 characters, the next 3 are
        // encoded into `m_carried`, 2 of those characters go out and 2 wait; `m_fileCharacters`
        // becomes 8.
        if (const std::size_t partial = count % 4; partial != 0) {
            const std::size_t groupStart = from + groups * 3;
            const std::size_t groupBytes = std::min<std::size_t>(3, bytes.size() - groupStart);
            writeBase64url(reinterpret_cast<char*>(m_carried.data()),
                           {bytes.data() + groupStart, groupBytes});
            std::memcpy(out + written, m_carried.data(), partial);
            written += partial;
            m_carriedFrom = partial;
            m_carriedTo = base64urlLength(groupBytes);
            m_fileCharacters += m_carriedTo;
        }
    }
    if (m_fileCharacters == length) {
        ++m_nextFile;
        m_fileCharacters = 0;
    }
    return written;
}

}  // namespace quintarrow
