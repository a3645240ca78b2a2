// The payload's JSON reader: any text is read or refused with `QuintarrowProtocolError`; a
// payload that was read writes back to JSON that reads as the same payload, and its size is
// measured or refused the same way.
#include "FuzzSupport.h"
#include "core/ClipboardPayload.h"
#include "core/QuintarrowCrypto.h"
#include "core/QuintarrowProtocolError.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ClipboardPayload payload;
    try {
        payload = parsePayloadJson(fuzz::text(data, size));
    } catch (const QuintarrowProtocolError&) {
        return 0;
    }
    fuzz::require(payload.version == 1, "only version 1 is read");
    const std::string written = payloadJson(payload);
    fuzz::require(parsePayloadJson(written) == payload, "the written form reads the same");
    fuzz::require(payloadJson(parsePayloadJson(written)) == written, "writing is stable");
    try {
        fuzz::require(QuintarrowCrypto::contentBytes(payload) >= 0, "a size is never negative");
    } catch (const QuintarrowProtocolError&) {
    }
    return 0;
}
