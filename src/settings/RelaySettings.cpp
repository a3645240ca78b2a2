/*
 * Gathers what one send needs, checking each value as it is read and turning an unusable one into
 * the same notConfigured error. The relay URL is checked before the keychain is asked, because a
 * keychain lookup can copy a secret into the shared group; a missing or refused URL ends the work
 * before that.
 */
#include "settings/RelaySettings.h"

#include <boost/url/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <stdexcept>

#include "platform/MachineName.h"
#include "platform/PreferenceSuite.h"
#include "protocol/RelayAddress.h"
#include "settings/ShareError.h"

namespace quintarrow {
namespace {

std::string generatedDeviceID() {
    std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
    for (char& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "mac-share-" + uuid;
}

}  // namespace

void checkDeviceID(std::string_view deviceID) {
    // Nothing is trimmed, so a single space passes.
    if (deviceID.empty()) {
        throw std::invalid_argument(
            "The device identifier is empty; a relay refuses a device without one.");
    }
}

RelaySettings resolveRelaySettings(const KeychainStore& keychain, std::string_view suiteName) {
    const auto suite = PreferenceSuite::open(suiteName);
    if (!suite) throw ShareError::notConfigured();
    const auto text = suite->string("relayURL");
    if (!text) throw ShareError::notConfigured();
    try {
        // Called only for its refusal; the result is dropped.
        RelayAddress::parse(*text);
    } catch (const RelayURLError&) {
        throw ShareError::notConfigured();
    }
    // Accepted above, so the text parses; kept as written.
    const auto parsed = boost::urls::parse_uri_reference(*text);

    // The code needs only to exist, while the token must also hold something: a stored "" passes
    // here but would fail as the token.
    auto pairingCode = keychain.secret("pairingCode");
    if (!pairingCode) throw ShareError::notConfigured();
    auto relayToken = keychain.secret("relayToken");
    if (!relayToken || relayToken->empty()) throw ShareError::notConfigured();

    auto deviceName = suite->string("deviceName");
    // Unset, the machine goes by the name its user gave it, as in the rest of the desktop.
    if (!deviceName) deviceName = defaultDeviceName();
    auto deviceID = suite->string("deviceID");
    // Not stored back: without a saved identifier every send has a new one.
    if (!deviceID) deviceID = generatedDeviceID();
    // A generated identifier is never empty, so this can refuse only a stored one.
    try {
        checkDeviceID(*deviceID);
    } catch (const std::invalid_argument&) {
        throw ShareError::notConfigured();
    }
    // The values are matched to the fields by position. Four of them are strings, so a changed
    // field order would still compile and mix them up.
    return RelaySettings{
        boost::urls::url(*parsed), std::move(*pairingCode), std::move(*relayToken),
        std::move(*deviceID),      std::move(*deviceName),
    };
}

RelaySettings resolveRelaySettings() {
    // KeychainStore only borrows the store, so this local must own it until the resolution
    // returns.
    const auto store = SecureItemStore::fromEnvironment();
    return resolveRelaySettings(KeychainStore(*store, BundleInformation::main()));
}

}  // namespace quintarrow
