#include "relay/RelaySettings.h"

#include <boost/url/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>

#include "core/ShareError.h"
#include "platform/MachineName.h"
#include "platform/PreferenceSuite.h"

namespace quintarrow {
namespace {

constexpr std::string_view loopbackHosts[] = {"localhost", "127.0.0.1", "::1"};

/// The URL parser accepts any run of digits as a port and reports port number 0 for one above
/// 65535, so a client would silently connect to a port that was never configured.

std::string generatedDeviceID() {
    std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
    for (char& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "mac-share-" + uuid;
}

}  // namespace

bool hasUsablePort(const boost::urls::url_view& url) {
    if (!url.has_port()) return true;
    unsigned long value = 0;
    for (const char digit : url.port()) {
        value = value * 10 + static_cast<unsigned long>(digit - '0');
        if (value > 65535) return false;
    }
    return true;
}

bool isAcceptedRelayURL(const boost::urls::url_view& url) {
    if (!url.has_scheme()) return false;
    if (url.scheme() == "wss") return true;
    if (url.scheme() != "ws") return false;
    // The host without percent-encoding, an IPv6 literal without its brackets; no host is the
    // empty text.
    const std::string host = url.host_address();
    for (const std::string_view loopback : loopbackHosts) {
        if (host == loopback) return true;
    }
    return false;
}

RelaySettings resolveRelaySettings(const KeychainStore& keychain, std::string_view suiteName) {
    const auto suite = PreferenceSuite::open(suiteName);
    if (!suite) throw ShareError::notConfigured();
    const auto text = suite->string("relayURL");
    if (!text) throw ShareError::notConfigured();
    const auto parsed = boost::urls::parse_uri_reference(*text);
    if (!parsed || !isAcceptedRelayURL(*parsed) || !hasUsablePort(*parsed)) {
        throw ShareError::notConfigured();
    }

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
    return RelaySettings{
        boost::urls::url(*parsed), std::move(*pairingCode), std::move(*relayToken),
        std::move(*deviceID),      std::move(*deviceName),
    };
}

RelaySettings resolveRelaySettings() {
    const auto store = SecureItemStore::fromEnvironment();
    return resolveRelaySettings(KeychainStore(*store, BundleInformation::main()));
}

}  // namespace quintarrow
