#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quintarrow {

/// The program's information dictionary: the JSON object in `Info.json`, installed with the
/// program. Nothing is cached: every `object` reads the file anew. Safe on any thread.
class BundleInformation {
public:
    /// The information of the running program: the file named by QUINTARROW_INFO when that is
    /// set and not empty (and no other), otherwise the one `locate` finds beside the executable.
    /// A program without such a file has an empty dictionary.
    static BundleInformation main();

    /// The information in `file`; an empty path stands for an empty dictionary.
    explicit BundleInformation(std::filesystem::path file) : m_file(std::move(file)) {}

    /// Where the program at `executable` keeps its `Info.json`: installed,
    /// `<prefix>/share/quintarrow/Info.json` for `<prefix>/bin/<program>`; in the build tree,
    /// beside the executable. Nothing when neither exists.
    static std::optional<std::filesystem::path> locate(const std::filesystem::path& executable);

    const std::filesystem::path& path() const { return m_file; }

    /// The value stored under `key`, read from the file now. Nothing when the key is absent, or
    /// the file is missing, unreadable or not a JSON object.
    std::optional<boost::json::value> object(std::string_view key) const;

private:
    std::filesystem::path m_file;
};

}  // namespace quintarrow
