#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quintarrow {

/// The core library's one error. `malformed` and `rejected` describe themselves by their message;
/// the other cases have fixed English descriptions. `what()` is the description.
class QuintarrowProtocolError : public std::exception {
public:
    enum class Kind {
        invalidPairingCode,
        malformed,
        rejected,
        unsupportedVersion,
        decryptionFailed
    };

    static QuintarrowProtocolError invalidPairingCode();
    static QuintarrowProtocolError malformed(std::string message);
    static QuintarrowProtocolError rejected(std::string message);
    static QuintarrowProtocolError unsupportedVersion(std::int64_t version);
    static QuintarrowProtocolError decryptionFailed();

    Kind kind() const noexcept { return m_kind; }
    /// The carried message of `malformed` and `rejected`; empty for the other cases.
    const std::string& message() const noexcept { return m_message; }
    /// The carried version of `unsupportedVersion`; 0 for the other cases.
    std::int64_t version() const noexcept { return m_version; }
    const std::string& description() const noexcept { return m_description; }
    const char* what() const noexcept override { return m_description.c_str(); }

private:
    QuintarrowProtocolError(Kind kind, std::string message, std::int64_t version,
                            std::string description);

    Kind m_kind;
    std::string m_message;
    std::int64_t m_version;
    std::string m_description;
};

}  // namespace quintarrow
