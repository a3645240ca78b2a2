#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/OSStatusError.h"

namespace quintarrow {

/// Results of the secure item operations, with the keychain's values. Success is 0 and is the
/// only value callers are expected to test for; the others say why an operation failed.
namespace secure_item_status {
inline constexpr OSStatus success = 0;
/// An identifying text is not valid UTF-8 or contains a NUL character.
inline constexpr OSStatus param = -50;
/// The store could not be written.
inline constexpr OSStatus io = -36;
/// The store cannot be reached (no Secret Service on the bus, a refused unlock, …).
inline constexpr OSStatus notAvailable = -25291;
/// `add` of an item whose identifying attributes are already taken.
inline constexpr OSStatus duplicateItem = -25299;
/// No item matches.
inline constexpr OSStatus itemNotFound = -25300;
/// The stored items cannot be decoded (a damaged file store).
inline constexpr OSStatus decode = -26275;
}  // namespace secure_item_status

enum class SecureItemClass { genericPassword };

/// Accessibility values of an item. `write` of the keychain store creates items with
/// `accessibleAfterFirstUnlock`; items created by other programs may carry other values, which
/// the stores keep as they are.
inline constexpr std::string_view accessibleAfterFirstUnlock = "afterFirstUnlock";
inline constexpr std::string_view accessibleWhenUnlocked = "whenUnlocked";

/// What identifies an item. A query without an access group matches an item in any group; an
/// item added without one belongs to no group and is found only by queries without a group.
struct SecureItemQuery {
    SecureItemClass itemClass = SecureItemClass::genericPassword;
    std::string service;
    std::string account;
    std::optional<std::string> accessGroup;

    bool operator==(const SecureItemQuery&) const = default;
};

/// One stored item: its identity, its accessibility and its value bytes (any bytes).
struct SecureItem {
    SecureItemQuery identity;
    std::string accessibility;
    std::vector<std::uint8_t> value;

    bool operator==(const SecureItem&) const = default;
};

/// The answer of `copyMatching`: the status and, when asked for and found, the first matching
/// item.
struct SecureItemMatch {
    OSStatus status = secure_item_status::itemNotFound;
    std::optional<SecureItem> item;
};

/// The generic-password store that stands for the platform keychain: three operations with
/// status results, never throwing. Implementations: `SecretServiceItemStore` (the user's Secret
/// Service, the default) and `FileSecureItemStore` (chosen explicitly); tests use an in-memory
/// store. Every call goes to the store; nothing is cached. Calls may come from any thread, one
/// at a time per store object.
class SecureItemStore {
public:
    virtual ~SecureItemStore() = default;

    /// Looks for an item matching `query` (class, service, account, and the access group when
    /// the query has one). `success` when one exists, `itemNotFound` when none does, another
    /// status when the store cannot answer. With `returnItem`, a successful answer carries the
    /// first matching item with its value.
    virtual SecureItemMatch copyMatching(const SecureItemQuery& query, bool returnItem) = 0;

    /// Creates `item`. `duplicateItem` when an item with the same identity (the same access
    /// group, or likewise none) exists already; the existing item is left unchanged.
    virtual OSStatus add(const SecureItem& item) = 0;

    /// Replaces the value bytes of every item matching `query`, leaving their other attributes
    /// as they were. `itemNotFound` when nothing matches.
    virtual OSStatus update(const SecureItemQuery& query, std::span<const std::uint8_t> value) = 0;

    /// Whether `item` matches `query` under the rules above.
    static bool matches(const SecureItemQuery& query, const SecureItemQuery& item);

    /// Whether a text can be stored as an attribute by every backend: valid UTF-8 without NUL.
    /// Operations given any other text answer `param`.
    static bool isStorableText(std::string_view text);

    /// Whether every text of `query` is storable.
    static bool isStorable(const SecureItemQuery& query);

    /// The store chosen by the environment variable QUINTARROW_SECRET_STORE: unset or
    /// "secret-service" for the Secret Service, "file:PATH" for the file store at PATH. Throws
    /// `std::runtime_error` with the user's text for any other value; there is no fallback from
    /// one store to another.
    static std::unique_ptr<SecureItemStore> fromEnvironment();
};

}  // namespace quintarrow
