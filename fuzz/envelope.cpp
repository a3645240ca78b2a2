// The envelope's binary form and its header: a message is read or refused with
// `QuintarrowProtocolError`, the header alone exactly when the whole, and what is read is
// written back to bytes that read the same.
#include <optional>

#include "FuzzSupport.h"
#include "protocol/EncryptedEnvelope.h"
#include "protocol/QuintarrowProtocolError.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<EncryptedEnvelope> header;
    try {
        header = EncryptedEnvelope::headerOf({data, size});
    } catch (const QuintarrowProtocolError&) {
    }
    EncryptedEnvelope envelope;
    try {
        envelope = EncryptedEnvelope::fromBinary({data, size});
    } catch (const QuintarrowProtocolError&) {
        fuzz::require(!header, "the header alone is read exactly when the whole is");
        return 0;
    }
    fuzz::require(header.has_value(), "the header alone is read exactly when the whole is");
    EncryptedEnvelope withoutCiphertext = envelope;
    withoutCiphertext.ciphertext.clear();
    fuzz::require(*header == withoutCiphertext, "the header alone reads the same fields");
    fuzz::require(envelope.ciphertext.size() >= EncryptedEnvelope::tagSize,
                  "a read envelope has a tag");
    std::vector<std::uint8_t> written;
    try {
        written = envelope.binary();
    } catch (const QuintarrowProtocolError&) {
        // A header text that JSON could carry but that is not valid UTF-8 cannot be written;
        // the JSON reader refuses such texts, so this never happens.
        fuzz::require(false, "a read envelope can be written");
    }
    fuzz::require(EncryptedEnvelope::fromBinary(written) == envelope,
                  "the written form reads as the same envelope");
    return 0;
}
