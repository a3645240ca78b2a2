/*
 * Picks the path of the program's JSON information file and looks up single top-level keys in it
 * on demand. `main` takes the path from the environment or from `locate` and wraps it in an
 * object; `object` then opens, reads and parses the file at each call. An empty path carries the
 * case of no file through to `object`, which answers nothing before it touches the disk.
 */
#include "platform/BundleInformation.h"

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quintarrow {

BundleInformation BundleInformation::main() {
    if (const char* file = std::getenv("QUINTARROW_INFO"); file && file[0] != '\0') {
        return BundleInformation(file);
    }
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return BundleInformation({});
    return BundleInformation(locate(executable).value_or(std::filesystem::path()));
}

std::optional<std::filesystem::path> BundleInformation::locate(
    const std::filesystem::path& executable) {
    const std::filesystem::path folder = executable.parent_path();
    // For /opt/bin/app the candidates are /opt/share/quintarrow/Info.json, then
    // /opt/bin/Info.json, so the installed file wins when both exist.
    for (const std::filesystem::path& candidate :
         {folder.parent_path() / "share" / "quintarrow" / "Info.json", folder / "Info.json"}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

std::optional<boost::json::value> BundleInformation::object(std::string_view key) const {
    if (m_file.empty()) return std::nullopt;
    std::ifstream in(m_file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    boost::system::error_code error;
    const boost::json::value document = boost::json::parse(text.str(), error);
    if (error || !document.is_object()) return std::nullopt;
    const boost::json::value* value = document.get_object().if_contains(key);
    if (value == nullptr) return std::nullopt;
    // A copy, since `value` points into `document`, which is destroyed on return.
    return *value;
}

}  // namespace quintarrow
