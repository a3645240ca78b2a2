#pragma once

#include <boost/url/url.hpp>
#include <string>
#include <string_view>

#include "platform/AppIdentifiers.h"
#include "relay/KeychainStore.h"

namespace quintarrow {

/// What one send needs from the saved configuration. Resolved afresh for every send and dropped
/// when it ends. Holds secrets: never log or show it.
struct RelaySettings {
    /// The relay's WebSocket URL: "wss", or "ws" to a loopback host.
    boost::urls::url relayURL;
    /// As stored, not trimmed, possibly empty.
    std::string pairingCode;
    /// As stored, not trimmed, never empty.
    std::string relayToken;
    /// As stored, or "mac-share-" and a fresh lowercase UUID.
    std::string deviceID;
    /// As stored, or `defaultDeviceName()`.
    std::string deviceName;
};

/// Whether `url` may carry a send: scheme "wss" with any host, or "ws" to exactly "localhost",
/// "127.0.0.1" or "::1". No case folding: the scheme is compared as written, the host once
/// percent-decoded and an IPv6 literal without its brackets.
bool isAcceptedRelayURL(const boost::urls::url_view& url);

/// Whether the URL's port, if it names one, is at most 65535. The URL parser takes any number
/// of digits and then reports port 0, which would quietly connect somewhere else.
bool hasUsablePort(const boost::urls::url_view& url);

/// Gathers the settings from the preference suite `suiteName` ("relayURL", "deviceID",
/// "deviceName") and from `keychain` ("pairingCode", then "relayToken"). The first unusable
/// setting ends the resolution and nothing after it is read: a suite that cannot be opened, a
/// missing "relayURL", a URL that does not parse, is refused by `isAcceptedRelayURL` or names a
/// port above 65535, a missing pairing code, a missing or empty relay token. Each throws
/// `ShareError::notConfigured()`. Writes nothing itself; the keychain lookup may copy a secret
/// into the shared access group. Runs synchronously on the calling thread.
RelaySettings resolveRelaySettings(const KeychainStore& keychain,
                                   std::string_view suiteName = AppGroupIdentifier);

/// The same with the secret store chosen by QUINTARROW_SECRET_STORE, the program's bundle
/// information and the suite `AppGroupIdentifier`. Also throws the `std::runtime_error` of
/// `SecureItemStore::fromEnvironment` when that variable names no store.
RelaySettings resolveRelaySettings();

}  // namespace quintarrow
