#pragma once

#include <boost/url/url.hpp>
#include <string>
#include <string_view>

#include "platform/AppIdentifiers.h"
#include "settings/KeychainStore.h"

namespace quintarrow {

/// What one send needs from the saved configuration. Resolved afresh for every send and dropped
/// when it ends. Holds secrets: never log or show it.
struct RelaySettings {
    /// The relay's WebSocket URL as stored, accepted by `RelayAddress::parse`.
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

/// The rule for a device identifier that every send applies and `quintarrow config set`
/// too: a relay refuses a device without one, so an empty identifier is refused here with
/// `std::invalid_argument` saying so. Any thread.
void checkDeviceID(std::string_view deviceID);

/// Gathers the settings from the preference suite `suiteName` ("relayURL", "deviceID",
/// "deviceName") and from `keychain` ("pairingCode", then "relayToken"). The first unusable
/// setting ends the resolution and nothing after it is read: a suite that cannot be opened, a
/// missing "relayURL", a URL that `RelayAddress::parse` refuses, a missing pairing code, a
/// missing or empty relay token, a stored "deviceID" that `checkDeviceID` refuses. Each throws
/// `ShareError::notConfigured()`. Writes nothing itself; the keychain lookup may copy a secret
/// into the shared access group. Runs synchronously on the calling thread.
RelaySettings resolveRelaySettings(const KeychainStore& keychain,
                                   std::string_view suiteName = AppGroupIdentifier);

/// The same with the secret store chosen by QUINTARROW_SECRET_STORE, the program's bundle
/// information and the suite `AppGroupIdentifier`. Also throws the `std::runtime_error` of
/// `SecureItemStore::fromEnvironment` when that variable names no store.
RelaySettings resolveRelaySettings();

}  // namespace quintarrow
