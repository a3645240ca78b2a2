#pragma once

#include <exception>
#include <string>

namespace quintarrow {

/// The share target's own error: thrown by content intake and relay publishing, shown by the
/// controller. It lives in the core library because intake and relay, which both throw it, must
/// not depend on the share library above them.
class ShareError : public std::exception {
public:
    enum class Kind { relay, notConfigured, unsupportedContent, invalidFile, timedOut };

    static ShareError relay(std::string message);
    static ShareError notConfigured() { return ShareError(Kind::notConfigured); }
    static ShareError unsupportedContent() { return ShareError(Kind::unsupportedContent); }
    static ShareError invalidFile() { return ShareError(Kind::invalidFile); }
    static ShareError timedOut() { return ShareError(Kind::timedOut); }

    Kind kind() const noexcept { return m_kind; }
    /// The text the user reads: the fixed message of the case, or the carried message of
    /// `relay`, even when that is empty.
    const std::string& errorDescription() const noexcept { return m_description; }
    const char* what() const noexcept override { return m_description.c_str(); }

    bool operator==(const ShareError& other) const {
        return m_kind == other.m_kind && m_description == other.m_description;
    }

private:
    explicit ShareError(Kind kind);
    ShareError(Kind kind, std::string description);

    Kind m_kind;
    std::string m_description;
};

}  // namespace quintarrow
