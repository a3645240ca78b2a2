// The preference file: any contents open as a suite or not at all, every value reads as text
// or nothing, and a change keeps every other key; a file that is not a JSON object is never
// replaced.
#include <boost/json.hpp>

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
        fuzz::require(!before, "only an unreadable file refuses a change");
        fuzz::require(fuzz::readFile(suiteFile()) == contents, "a refused change writes nothing");
        return 0;
    }
    fuzz::require(before.has_value(), "an unreadable file is never replaced");
    const auto after = PreferenceSuite::open(suiteName);
    fuzz::require(after.has_value(), "a written suite opens");
    fuzz::require(after->string("deviceName") == "fuzz", "the change is kept");
    for (const auto& [key, value] : parsed.get_object()) {
        if (key == "deviceName") continue;
        fuzz::require(after->object(key) == value, "every other key is kept");
    }
    return 0;
}
