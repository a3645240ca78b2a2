// The machine-info file: the pretty host name read from any text is non-empty, storable UTF-8
// on one line and no longer than the text; the device name read from such a file is that name,
// or some other non-empty storable name when there is none.
#include <stdlib.h>

#include "FuzzSupport.h"
#include "platform/MachineName.h"
#include "platform/SecureItemStore.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path file = [] {
        auto path = fuzz::scratchFolder() / "machine-info";
        ::setenv("QUINTARROW_MACHINE_INFO", path.c_str(), 1);
        return path;
    }();
    const std::string_view text = fuzz::text(data, size);
    const auto name = prettyHostname(text);
    if (name) {
        fuzz::require(!name->empty(), "a found name is not empty");
        fuzz::require(SecureItemStore::isStorableText(*name), "UTF-8 without NUL");
        fuzz::require(name->find('\n') == std::string::npos, "on one line");
        fuzz::require(name->size() <= text.size(), "no longer than the file");
    }
    if (size > 64 * 1024) return 0;
    fuzz::writeFile(file, text);
    const std::string device = defaultDeviceName();
    fuzz::require(!device.empty() && SecureItemStore::isStorableText(device),
                  "a device name is storable text");
    if (name) fuzz::require(device == *name, "the file's name is the device name");
    return 0;
}
