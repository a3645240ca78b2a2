#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quintarrow {

/// An application-group preference suite: one JSON object stored in
/// `$XDG_CONFIG_HOME/<suite name>/preferences.json` (`~/.config` when the variable is unset or
/// not absolute). Values keep their JSON types. Nothing is cached: every `open` reads the file
/// anew. Safe on any thread; a handle is a snapshot of the file at `open`.
class PreferenceSuite {
public:
    /// Reads the suite now. Nothing when the file is missing, unreadable or not a JSON object:
    /// the suite cannot be opened.
    static std::optional<PreferenceSuite> open(std::string_view suiteName);

    /// Where the suite of that name is stored.
    static std::filesystem::path path(std::string_view suiteName);

    /// The stored value with its JSON type; nothing when the key is absent.
    std::optional<boost::json::value> object(std::string_view key) const;

    /// The value as text: a string as it is, a number as its decimal text; nothing when the key
    /// is absent or its value cannot be given as text (a Boolean, null, an array, an object).
    std::optional<std::string> string(std::string_view key) const;

    /// Stores a value, or removes the key when `value` is nothing, creating the suite's folder
    /// and file when needed. Written atomically (temporary file, fsync, rename), so that a crash
    /// never leaves a half-written suite, under an exclusive lock on "preferences.json.lock"
    /// beside it, so that concurrent writers (also in other processes) lose no change. Throws
    /// `std::runtime_error` with the user's text when the suite cannot be written; an existing file
    /// that cannot be read as a JSON object is never replaced.
    static void write(std::string_view suiteName, std::string_view key,
                      std::optional<boost::json::value> value);

private:
    explicit PreferenceSuite(boost::json::object values) : m_values(std::move(values)) {}

    boost::json::object m_values;
};

}  // namespace quintarrow
