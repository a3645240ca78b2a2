#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <filesystem>
#include <optional>
#include <string>

namespace quintarrow {

/// The "file" URL of an absolute local path, percent-encoded where needed ("file:///…").
boost::urls::url fileURL(const std::filesystem::path& absolutePath);

/// True when the URL's scheme is "file", in any case.
bool isFileURL(boost::urls::url_view url);

/// The local path a file URL names, percent escapes undone. Nothing when the URL is not a file
/// URL, names another host than "localhost", or its path is not absolute or holds a NUL.
std::optional<std::filesystem::path> filePath(boost::urls::url_view url);

/// The URL's last non-empty path segment, percent escapes undone; "/" for the root path and the
/// empty string when the URL has no path.
std::string lastPathComponent(boost::urls::url_view url);

}  // namespace quintarrow
