#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/BundleInformation.h"
#include "platform/SecureItemStore.h"

namespace quintarrow {

/// The share target's only access to secrets: generic-password items of service
/// `AppIdentifier`, one per key ("pairingCode", "relayToken"), preferably in the access group
/// shared with the main application. Keeps no state of its own: every call goes to the store,
/// and the shared group is read from the bundle information on every call.
///
/// The store is borrowed and must outlive this object. Calls may come from any thread, one at
/// a time.
class KeychainStore {
public:
    /// The access-group key of the information dictionary.
    static constexpr std::string_view accessGroupKey = "QuintarrowKeychainAccessGroup";

    KeychainStore(SecureItemStore& store, BundleInformation bundle)
        : m_store(store), m_bundle(std::move(bundle)) {}

    /// The secret stored under `key`: from the shared group when it is there, otherwise from
    /// any group, in which case the value is also copied into the shared group (a failed copy
    /// is ignored and tried again on the next lookup; nothing is ever deleted). Nothing when
    /// the secret is found nowhere. Never throws.
    std::optional<std::string> secret(std::string_view key) const;

    /// The access group of shared items: the bundle's "QuintarrowKeychainAccessGroup" text
    /// with surrounding white space removed, when it is not empty, contains no "$(" and ends
    /// with "." + `AppIdentifier` + ".shared"; nothing otherwise. Never throws.
    std::optional<std::string> sharedAccessGroup() const;

    /// The secret stored under `key` in `accessGroup`, or in any group when none is given.
    /// Nothing when there is no such item, the store cannot answer, or its bytes are not valid
    /// UTF-8. Never throws.
    std::optional<std::string> read(std::string_view key,
                                    const std::optional<std::string>& accessGroup) const;

    /// Makes the item of `key` (in `accessGroup` when given) hold the UTF-8 bytes of `value`:
    /// updates it when it exists, otherwise adds it with the after-first-unlock accessibility.
    /// Throws `OSStatusError` with the failing status; no second attempt is made.
    void write(std::string_view value, std::string_view key,
               const std::optional<std::string>& accessGroup) const;

private:
    SecureItemStore& m_store;
    BundleInformation m_bundle;
};

}  // namespace quintarrow
