#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quintarrow {

/// An error of the platform layer, identified like the host's error objects by a domain and a
/// code, and described by its text. Item providers report their failures with it, and a
/// cancelled share request carries one.
class PlatformError : public std::exception {
public:
    /// The domain of the user-cancelled error.
    static constexpr const char* cocoaErrorDomain = "NSCocoaErrorDomain";
    /// The code of the user-cancelled error in `cocoaErrorDomain`.
    static constexpr std::int64_t userCancelledErrorCode = 3072;

    PlatformError(std::string domain, std::int64_t code, std::string description);

    /// The error a share request is cancelled with when the user presses Cancel.
    static PlatformError userCancelled();

    const std::string& domain() const noexcept { return m_domain; }
    std::int64_t code() const noexcept { return m_code; }
    /// The text the user reads; also `what()`.
    const std::string& localizedDescription() const noexcept { return m_description; }
    const char* what() const noexcept override { return m_description.c_str(); }

    /// Same domain, code and text (std::exception has no == to default to).
    friend bool operator==(const PlatformError& a, const PlatformError& b) {
        return a.m_domain == b.m_domain && a.m_code == b.m_code &&
               a.m_description == b.m_description;
    }

private:
    std::string m_domain;
    std::int64_t m_code;
    std::string m_description;
};

}  // namespace quintarrow
