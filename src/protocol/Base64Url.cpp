#include "protocol/Base64Url.h"

#include <sodium.h>

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quintarrow {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto kDecodeTable = makeDecodeTable();

// Checks the alphabet and the unused low bits of the last character; returns the decoded size.
std::optional<std::size_t> validate(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    for (char c : text) {
        if (kDecodeTable[static_cast<unsigned char>(c)] < 0) return std::nullopt;
    }
    const std::size_t tail = text.size() % 4;
    if (tail != 0) {
        const int last = kDecodeTable[static_cast<unsigned char>(text.back())];
        const int unusedBits = tail == 2 ? 0x0f : 0x03;
        if ((last & unusedBits) != 0) return std::nullopt;
    }
    return text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1);
}

// Whole groups of 3 bytes, one at a time; returns how many bytes it encoded.
std::size_t writeGroups(char* out, const std::uint8_t* in, std::size_t count) {
    const std::size_t whole = count / 3;
    for (std::size_t i = 0; i < whole; ++i, in += 3, out += 4) {
        const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        out[0] = kAlphabet[(n >> 18) & 63];
        out[1] = kAlphabet[(n >> 12) & 63];
        out[2] = kAlphabet[(n >> 6) & 63];
        out[3] = kAlphabet[n & 63];
    }
    return whole * 3;
}

#if defined(__x86_64__)
// 24 bytes to 32 characters per step with AVX2 (Muła and Lemire's method): each 3 bytes are
// spread over a 32-bit lane, cut into four 6-bit indices by two multiplications, and the indices
// turned into characters by adding the offset of their range of the alphabet. Stops while 4 bytes
// are left after a step's 24, because each lane loads 16 bytes for its 12.
__attribute__((target("avx2"))) std::size_t writeGroupsWide(char* out, const std::uint8_t* in,
                                                            std::size_t count) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // The masks pick the bits of the first and third index, and of the second and fourth; a high
    // and a low multiplication move each index into a byte of its own.
    const __m256i highMask = _mm256_set1_epi32(0x0fc0fc00);
    const __m256i highShift = _mm256_set1_epi32(0x04000040);
    const __m256i lowMask = _mm256_set1_epi32(0x003f03f0);
    const __m256i lowShift = _mm256_set1_epi32(0x01000010);
    // The offset added to an index, picked by its range: 0 for 26-51 ("a"-"z"), 1-10 for 52-61
    // ("0"-"9"), 11 for 62 ("-"), 12 for 63 ("_"), 13 for 0-25 ("A"-"Z").
    const __m256i offsets =
        _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 65, 0, 0,  //
                         71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 65, 0, 0);
    std::size_t done = 0;
    for (; done + 28 <= count; done += 24, out += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
        const __m256i bytes = _mm256_shuffle_epi8(
            _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        const __m256i indices =
            _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(bytes, highMask), highShift),
                            _mm256_mullo_epi16(_mm256_and_si256(bytes, lowMask), lowShift));
        __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
        const __m256i capitals = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
        range = _mm256_or_si256(range, _mm256_and_si256(capitals, _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    }
    return done;
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

void writeBase64url(char* out, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* in = bytes.data();
    std::size_t left = bytes.size();
#if defined(__x86_64__)
    if (hasAvx2() && left >= 28) {
        const std::size_t done = writeGroupsWide(out, in, left);
        in += done;
        left -= done;
        out += done / 3 * 4;
    }
#endif
    const std::size_t done = writeGroups(out, in, left);
    in += done;
    left -= done;
    out += done / 3 * 4;
    if (left == 1) {
        out[0] = kAlphabet[in[0] >> 2];
        out[1] = kAlphabet[(in[0] & 3) << 4];
    } else if (left == 2) {
        out[0] = kAlphabet[in[0] >> 2];
        out[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
        out[2] = kAlphabet[(in[1] & 15) << 2];
    }
}

void appendBase64url(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + base64urlLength(bytes.size()));
    writeBase64url(out.data() + start, bytes);
}

std::string base64url(std::span<const std::uint8_t> bytes) {
    std::string out;
    appendBase64url(out, bytes);
    return out;
}

std::string base64url(std::string_view bytes) {
    return base64url(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::size_t> base64urlDecodedLength(std::string_view text) { return validate(text); }

std::optional<std::vector<std::uint8_t>> decodeBase64url(std::string_view text) {
    const auto size = validate(text);
    if (!size) return std::nullopt;
    std::vector<std::uint8_t> out(*size);
    decodeCheckedBase64url(text, out.data());
    return out;
}

void decodeCheckedBase64url(std::string_view text, std::uint8_t* out) {
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        buffer =
            (buffer << 6) | static_cast<std::uint32_t>(kDecodeTable[static_cast<unsigned char>(c)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<std::uint8_t>(buffer >> bits);
        }
    }
}

namespace detail {

std::string base64urlWithSodium(std::span<const std::uint8_t> bytes) {
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace detail
}  // namespace quintarrow
