// Prints the test vector files of docs/vectors/ from the fixed inputs of CryptoVectors.h.
// Run by hand after a deliberate change of the wire format:
//   build/debug/tests/core/quintarrow_make_vectors docs/vectors
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "CryptoVectors.h"
#include "protocol/QuintarrowCrypto.h"

namespace {

// Gives two lowercase digits per byte, high half first: 0xAF becomes "af", through index 10 and
// then 15. Empty input gives an empty text.
std::string hex(const auto& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto byte : bytes) {
        // Strings hold plain char, which may be signed. Without this cast a byte such as 0xFF
        // could be negative, and `b >> 4` would index in front of kHex.
        const auto b = static_cast<std::uint8_t>(byte);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Replaces a file that is already there and prints its path, so a run lists what it wrote.
void write(const std::filesystem::path& path, const boost::json::value& value) {
    std::ofstream out(path);
    out << boost::json::serialize(value) << "\n";
    std::cout << path.string() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quintarrow;
    if (argc != 2) {
        std::cerr << "usage: quintarrow_make_vectors FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);

    for (const auto& input : test::keyVectorInputs()) {
        const PairingKeys keys = QuintarrowCrypto::deriveKeys(input.pairingCode);
        write(folder / ("keys-" + input.name + ".json"), {{"pairingCode", input.pairingCode},
                                                          {"roomID", keys.roomID},
                                                          {"payloadKey", hex(keys.payloadKey)}});
    }
    for (const auto& input : test::envelopeVectorInputs()) {
        // Identifier, times and nonce all come from the input and none is drawn here, so a rerun
        // can be compared with the files in the folder.
        const EncryptedEnvelope envelope = QuintarrowCrypto::encryptWithNonce(
            input.payload, input.pairingCode, input.sender, input.lamport, input.createdAt,
            input.expiresAt, test::uuidFrom(input.id), input.nonce);
        // Starts as JSON null, so an envelope without an expiry still has the key "expiresAt" and
        // readers of the vectors find the same keys in each file.
        boost::json::value expires = nullptr;
        if (input.expiresAt) expires = *input.expiresAt;
        // The associated data is computed from the finished envelope, so it matches the header
        // fields that the envelope carries.
        write(folder / ("envelope-" + input.name + ".json"),
              {{"pairingCode", input.pairingCode},
               {"id", input.id},
               {"sender", input.sender},
               {"lamport", input.lamport},
               {"createdAt", input.createdAt},
               {"expiresAt", expires},
               {"nonce", hex(input.nonce)},
               {"plaintext", payloadJson(input.payload)},
               {"aad", hex(QuintarrowCrypto::associatedData(envelope))},
               {"envelope", hex(envelope.binary())}});
    }
    return 0;
}
