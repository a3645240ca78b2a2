/*
 * Settles the text of a share error when the error is built, so that reading it later is a plain
 * field access. Kinds with a fixed message take it from one switch; a relay error brings its own.
 */
#include "settings/ShareError.h"

#include <utility>

namespace quintarrow {
namespace {

std::string fixedDescription(ShareError::Kind kind) {
    switch (kind) {
        case ShareError::Kind::notConfigured:
            return "Open Quintarrow first and save the pairing code and relay settings.";
        case ShareError::Kind::unsupportedContent:
            return "Quintarrow cannot send this shared item.";
        case ShareError::Kind::invalidFile:
            return "The shared file is unavailable or exceeds the 32 MiB manual-transfer limit.";
        case ShareError::Kind::timedOut:
            return "The relay did not acknowledge this item in time.";
        // Relay errors use the two-argument constructor. Without a default case, the compiler can
        // warn about a kind that has no text.
        case ShareError::Kind::relay:
            break;
    }
    return {};
}

}  // namespace

ShareError::ShareError(Kind kind) : m_kind(kind), m_description(fixedDescription(kind)) {}

ShareError::ShareError(Kind kind, std::string description)
    : m_kind(kind), m_description(std::move(description)) {}

ShareError ShareError::relay(std::string message) { return {Kind::relay, std::move(message)}; }

}  // namespace quintarrow
