#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quintarrow {

/// The identifiers kept in the text of a handled-envelopes file: one per line, oldest first.
/// Lines that are not an identifier in the UUID text form (36 characters, lowercase hex digits
/// and hyphens) are skipped, and so is an unfinished last line; of the rest, the last `limit`
/// are returned, without repeats. Never fails.
std::vector<std::string> parseHandledEnvelopeIds(std::string_view text, std::size_t limit);

/// Whether `id` is in the UUID text form that a handled-envelopes file keeps.
bool isStorableEnvelopeId(std::string_view id);

/// The identifiers of the envelopes this machine has already handled, so that an envelope the
/// relay delivers again (after a reconnection, a restart, or a replay) is handled only once.
/// Bounded: only the newest `limit` identifiers are kept. Kept in a file so that a restart
/// remembers them; identifiers in another form are remembered for this run only.
///
/// Thread: one thread at a time.
class HandledEnvelopes {
public:
    /// Reads `file` when it exists (see `parseHandledEnvelopeIds`); a missing or unreadable file
    /// means nothing was handled yet. Never fails.
    explicit HandledEnvelopes(std::filesystem::path file, std::size_t limit = 10000);

    /// `$XDG_STATE_HOME/quintarrow/handled-envelopes`, `~/.local/state/…` when unset.
    static std::filesystem::path defaultFile();

    bool contains(const std::string& id) const;

    /// Remembers `id` as handled (the oldest is forgotten beyond the limit) and appends it to
    /// the file, creating its folders with mode 0700 and the file with mode 0600; the file is
    /// rewritten with only the kept identifiers once it holds twice as many lines. Throws
    /// `std::runtime_error` with the user's text when the file cannot be written; the
    /// identifier is remembered for this run anyway.
    void remember(const std::string& id);

private:
    void forgetOldest();
    void rewrite();

    std::filesystem::path m_file;
    std::size_t m_limit;
    std::deque<std::string> m_order;
    std::unordered_set<std::string> m_ids;
    std::size_t m_linesInFile = 0;
};

}  // namespace quintarrow
