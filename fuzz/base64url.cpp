// base64url without padding: decoding accepts exactly the canonical texts, and encoding and
// decoding undo each other.
#include "protocol/Base64Url.h"

#include <sodium.h>

#include "FuzzSupport.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);

    const auto decoded = decodeBase64url(input);
    const auto length = base64urlDecodedLength(input);
    fuzz::require(decoded.has_value() == length.has_value(), "length and decoding agree");
    if (decoded) {
        fuzz::require(*length == decoded->size(), "the announced length is the decoded length");
        fuzz::require(base64url(*decoded) == input, "a canonical text encodes back to itself");
    }

    const std::string encoded = base64url(fuzz::bytes(input));
    fuzz::require(encoded == detail::base64urlWithSodium(fuzz::bytes(input)),
                  "both encoders agree");
    const auto back = decodeBase64url(encoded);
    fuzz::require(back && fuzz::text(back->data(), back->size()) == input,
                  "any bytes survive encoding and decoding");

    // libsodium's decoder in the same variant is the reference for what is canonical, on ASCII:
    // libsodium 1.0.18 reads some bytes above 0x7f as letters of the alphabet ("A\xdeA"
    // decodes to two bytes).
    for (const char c : input) {
        if (static_cast<unsigned char>(c) > 0x7f) return 0;
    }
    std::string reference(input.size() * 3 / 4 + 1, '\0');
    std::size_t referenceLength = 0;
    const char* end = nullptr;
    const bool sodiumAccepts =
        sodium_base642bin(reinterpret_cast<unsigned char*>(reference.data()), reference.size(),
                          input.data(), input.size(), nullptr, &referenceLength, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0 &&
        end == input.data() + input.size();
    fuzz::require(sodiumAccepts == decoded.has_value(), "libsodium accepts the same texts");
    if (decoded) {
        fuzz::require(std::string_view(reference.data(), referenceLength) ==
                          fuzz::text(decoded->data(), decoded->size()),
                      "libsodium decodes to the same bytes");
    }

    return 0;
}
