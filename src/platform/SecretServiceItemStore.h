#pragma once

#include "platform/SecureItemStore.h"

namespace quintarrow {

/// Items in the user's Secret Service (GNOME Keyring, KWallet, KeePassXC, …) through libsecret.
/// Each item carries its identity and accessibility as attributes ("class", "service",
/// "account", "accessGroup" when it has one, "accessible") under the schema
/// "app.quintarrow.Quintarrow.SecureItem"; new items go into the default collection. A locked
/// collection is unlocked on use, which may ask the user for the keyring password.
///
/// A Secret Service that cannot be reached, or whose unlock is refused, gives `notAvailable`
/// from every operation: a lookup then finds nothing, and a write fails. The calls are
/// libsecret's synchronous ones and block the calling thread until the service answers.
class SecretServiceItemStore final : public SecureItemStore {
public:
    SecureItemMatch copyMatching(const SecureItemQuery& query, bool returnItem) override;
    OSStatus add(const SecureItem& item) override;
    OSStatus update(const SecureItemQuery& query, std::span<const std::uint8_t> value) override;
};

}  // namespace quintarrow
