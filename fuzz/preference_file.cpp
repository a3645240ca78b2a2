// The preference file: any contents open as a suite or not at all, every value reads as text
// or nothing, and a change keeps every other key; a file that is not a JSON object is never
// replaced.
#include <boost/json.hpp>
#include <cmath>

#include "FuzzSupport.h"
#include "platform/PreferenceSuite.h"

using namespace quintarrow;

namespace {

constexpr std::string_view suiteName = "group.fuzz";

const std::filesystem::path& suiteFile() {
    static const std::filesystem::path file = [] {
        ::setenv("XDG_CONFIG_HOME", fuzz::scratchFolder().c_str(), 1);
        std::filesystem::create_directories(PreferenceSuite::path(suiteName).parent_path());
        return PreferenceSuite::path(suiteName);
    }();
    return file;
}

/// Equal, but for the last bits of numbers with a fraction or an exponent: Boost.JSON 1.81
/// reads such numbers without correct rounding, so one written back as its shortest text may
/// read a unit in the last place off.
bool kept(const boost::json::value& before, const boost::json::value& after) {
    if (before.is_double() && after.is_double()) {
        const double a = before.get_double();
        const double b = after.get_double();
        return a == b || std::fabs(a - b) <= 1e-14 * std::fmax(std::fabs(a), std::fabs(b));
    }
    if (before.is_array() && after.is_array()) {
        const auto& x = before.get_array();
        const auto& y = after.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!kept(x[i], y[i])) return false;
        }
        return true;
    }
    if (before.is_object() && after.is_object()) {
        const auto& x = before.get_object();
        const auto& y = after.get_object();
        if (x.size() != y.size()) return false;
        for (const auto& [key, value] : x) {
            const auto* other = y.if_contains(key);
            if (other == nullptr || !kept(value, *other)) return false;
        }
        return true;
    }
    return before == after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view contents = fuzz::text(data, size);
    fuzz::writeFile(suiteFile(), contents);

    const auto before = PreferenceSuite::open(suiteName);
    boost::system::error_code error;
    const auto parsed = boost::json::parse(contents, error);
    fuzz::require(before.has_value() == (!error && parsed.is_object()),
                  "a suite opens exactly when the file is a JSON object");
    if (before) {
        for (const auto key : {"relayURL", "deviceID", "deviceName", "maxClipboardBytes"}) {
            before->string(key);
        }
    }

    try {
        PreferenceSuite::write(suiteName, "deviceName", boost::json::value("fuzz"));
    } catch (const std::runtime_error&) {
        // An unreadable file, or one with a value that cannot be written back (a number too
        // large for a double), is refused and left as it was.
        fuzz::require(fuzz::readFile(suiteFile()) == contents, "a refused change writes nothing");
        return 0;
    }
    fuzz::require(before.has_value(), "an unreadable file is never replaced");
    const auto after = PreferenceSuite::open(suiteName);
    fuzz::require(after.has_value(), "a written suite opens");
    fuzz::require(after->string("deviceName") == "fuzz", "the change is kept");
    for (const auto& [key, value] : parsed.get_object()) {
        if (key == "deviceName") continue;
        const auto now = after->object(key);
        fuzz::require(now && kept(value, *now), "every other key is kept");
    }
    return 0;
}
