/*
 * Builds platform errors, moving the given texts into place, and makes the one that stands for the
 * user's cancellation.
 */
#include "platform/PlatformError.h"

#include <utility>

namespace quintarrow {

PlatformError::PlatformError(std::string domain, std::int64_t code, std::string description)
    : m_domain(std::move(domain)), m_code(code), m_description(std::move(description)) {}

PlatformError PlatformError::userCancelled() {
    return {cocoaErrorDomain, userCancelledErrorCode, "The operation was cancelled."};
}

}  // namespace quintarrow
