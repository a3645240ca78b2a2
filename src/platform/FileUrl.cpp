/*
 * Converts between local paths and file URLs and picks the last name out of a URL. `filePath`
 * undoes the escapes that `fileURL` adds, after checking that the URL names a file on this
 * machine.
 */
#include "platform/FileUrl.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/scheme.hpp>

namespace quintarrow {

boost::urls::url fileURL(const std::filesystem::path& absolutePath) {
    static const boost::urls::grammar::lut_chars pathChars =
        boost::urls::pchars + boost::urls::grammar::lut_chars('/');
    return boost::urls::url("file://" + boost::urls::encode(absolutePath.string(), pathChars));
}

bool isFileURL(boost::urls::url_view url) { return url.scheme_id() == boost::urls::scheme::file; }

std::optional<std::filesystem::path> filePath(boost::urls::url_view url) {
    if (!isFileURL(url)) return std::nullopt;
    if (url.has_authority()) {
        const std::string host = url.host();
        if (!host.empty() && host != "localhost") return std::nullopt;
    }
    const std::string path = url.path();
    // A decoded "%00" would cut the path short in system calls that take C strings.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return std::filesystem::path(path);
}

std::string lastPathComponent(boost::urls::url_view url) {
    std::string last;
    for (const std::string segment : url.segments()) {
        // Empty segments are skipped, so "/a/b/" gives "b".
        if (!segment.empty()) last = segment;
    }
    if (last.empty() && url.path() == "/") return "/";
    return last;
}

}  // namespace quintarrow
