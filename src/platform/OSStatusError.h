#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quintarrow {

/// A result code of the secure item operations, with the values of the keychain's OSStatus.
using OSStatus = std::int32_t;

/// An error of the OS-status domain: carries the failing status, sign-extended to 64 bits, and
/// nothing else. Its description is the platform's generic one, naming only the code, so that
/// no secret or attribute can leak into what the user reads.
class OSStatusError : public std::exception {
public:
    explicit OSStatusError(OSStatus status)
        : m_code(status),
          m_description("The operation couldn\u2019t be completed. (OSStatus error " +
                        std::to_string(m_code) + ".)") {}

    std::int64_t code() const noexcept { return m_code; }
    const char* what() const noexcept override { return m_description.c_str(); }

private:
    std::int64_t m_code;
    std::string m_description;
};

}  // namespace quintarrow
