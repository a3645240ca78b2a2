// Portable file names: whatever the name, the result is valid UTF-8 of 1 to 200 bytes with no
// "/", "\", control or format character, never starts with a full stop or a space, and is a
// fixed point (a portable name stays as it is) unless the length cut left a full stop or a
// space at its end, which a second pass trims.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "FuzzSupport.h"
#include "platform/PortableName.h"
#include "protocol/Utf8.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name = portableName(fuzz::text(data, size));
    fuzz::require(isValidUtf8(name), "valid UTF-8");
    fuzz::require(!name.empty() && name.size() <= 200, "1 to 200 bytes");
    fuzz::require(name.front() != '.' && name.front() != ' ', "no leading full stop or space");
    std::int32_t at = 0;
    while (at < static_cast<std::int32_t>(name.size())) {
        UChar32 scalar = 0;
        U8_NEXT(name.data(), at, static_cast<std::int32_t>(name.size()), scalar);
        fuzz::require(scalar >= 0, "whole scalars");
        const auto category = u_charType(scalar);
        fuzz::require(scalar != '/' && scalar != '\\', "no folder separator");
        fuzz::require(category != U_CONTROL_CHAR && category != U_FORMAT_CHAR,
                      "no control or format character");
    }
    if (name.back() != '.' && name.back() != ' ') {
        fuzz::require(portableName(name) == name, "idempotent");
    }
    return 0;
}
