/*
 * Builds each kind of error through a named function that fills only the fields its kind carries,
 * leaving the message empty or the version 0 otherwise, and always sets the description that
 * `what()` returns.
 */
#include "protocol/QuintarrowProtocolError.h"

#include <utility>

namespace quintarrow {

QuintarrowProtocolError::QuintarrowProtocolError(Kind kind, std::string message,
                                                 std::int64_t version, std::string description)
    : m_kind(kind),
      m_message(std::move(message)),
      m_version(version),
      m_description(std::move(description)) {}

QuintarrowProtocolError QuintarrowProtocolError::invalidPairingCode() {
    return {Kind::invalidPairingCode, {}, 0, "The pairing code is empty."};
}

QuintarrowProtocolError QuintarrowProtocolError::malformed(std::string message) {
    // Copied first, because `message` is moved from in the next statement; the text serves as both
    // message and description.
    std::string description = message;
    return {Kind::malformed, std::move(message), 0, std::move(description)};
}

QuintarrowProtocolError QuintarrowProtocolError::rejected(std::string message) {
    std::string description = message;
    return {Kind::rejected, std::move(message), 0, std::move(description)};
}

// The number is kept beside the text, so callers can read it from `version()` without parsing the
// description.
QuintarrowProtocolError QuintarrowProtocolError::unsupportedVersion(std::int64_t version) {
    return {Kind::unsupportedVersion,
            {},
            version,
            "The clipboard item uses protocol version " + std::to_string(version) +
                ", which this version of Quintarrow does not support."};
}

QuintarrowProtocolError QuintarrowProtocolError::decryptionFailed() {
    return {Kind::decryptionFailed,
            {},
            0,
            "The clipboard item could not be decrypted with this pairing code."};
}

}  // namespace quintarrow
