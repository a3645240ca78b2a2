/*
 * Finds, adds and updates secrets in the Secret Service through libsecret functions looked up at
 * run time. Each operation checks its texts first, then that the library is loaded, and only then
 * builds an attribute table from the query, since the helpers go through `libsecret()`, which
 * dereferences the loaded library unchecked. That table drives `search`, whose item list feeds
 * reading, the duplicate test or the overwriting of secrets. GLib objects are held by unique_ptr
 * types whose deleters call into the same library. Service errors are freed here and reach the
 * caller only as a status.
 */
#include "platform/SecretServiceItemStore.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <memory>
#include <optional>

namespace quintarrow {
namespace {

namespace status = secure_item_status;

// The schema and the attribute tables share these names, and stored items carry them: after a
// change here, a search no longer finds items saved under the earlier name.
constexpr const char* classAttribute = "class";
constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";
constexpr const char* accessGroupAttribute = "accessGroup";
constexpr const char* accessibleAttribute = "accessible";
constexpr const char* genericPasswordName = "genericPassword";

// libsecret is loaded when the Secret Service is first used: a program that keeps its secrets
// elsewhere starts without the eleven libraries it brings beside GLib (about 4 ms of start
// and 2.3 MiB of memory). The handle is never closed.
#define QUINTARROW_SECRET_FUNCTIONS(X)  \
    X(g_hash_table_new)                 \
    X(g_hash_table_insert)              \
    X(g_hash_table_lookup)              \
    X(g_hash_table_contains)            \
    X(g_hash_table_unref)               \
    X(g_str_hash)                       \
    X(g_str_equal)                      \
    X(g_list_free_full)                 \
    X(g_object_unref)                   \
    X(g_error_free)                     \
    X(secret_service_search_sync)       \
    X(secret_service_get_sync)          \
    X(secret_service_unlock_sync)       \
    X(secret_collection_for_alias_sync) \
    X(secret_collection_create_sync)    \
    X(secret_collection_get_locked)     \
    X(secret_item_get_attributes)       \
    X(secret_item_get_secret)           \
    X(secret_item_create_sync)          \
    X(secret_item_set_secret_sync)      \
    X(secret_value_new)                 \
    X(secret_value_get)                 \
    X(secret_value_unref)

// One pointer per listed function, under the function's own name. decltype takes the type from the
// header without using the function itself, so calls are type-checked yet this code has no
// link-time need for libsecret.
struct SecretLibrary {
#define QUINTARROW_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
    QUINTARROW_SECRET_FUNCTIONS(QUINTARROW_SECRET_MEMBER)
#undef QUINTARROW_SECRET_MEMBER
};

template <class Function>
bool resolve(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

std::optional<SecretLibrary> loadSecretLibrary() {
    // RTLD_NOW binds all symbols at load, so a library with unresolved symbols fails here and not
    // in a later call. dlsym on this handle also searches the libraries it depends on, which is
    // how the GLib functions in the list are found.
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    SecretLibrary library;
#define QUINTARROW_SECRET_RESOLVE(name) &&resolve(handle, #name, library.name)
    // Expands to `true && resolve(handle, "g_hash_table_new", library.g_hash_table_new) && …`, one
    // term per listed function. The chain stops at the first missing symbol and the partly filled
    // struct is then discarded, so callers need no null check on single members.
    const bool complete = true QUINTARROW_SECRET_FUNCTIONS(QUINTARROW_SECRET_RESOLVE);
#undef QUINTARROW_SECRET_RESOLVE
    if (!complete) return std::nullopt;
    return library;
}

/// The loaded library, or null when it cannot be loaded: the service is then not available.
const SecretLibrary* secretLibrary() {
    // Loaded once, on the first call; concurrent first calls wait for that one. A failure is kept
    // as well, so the library is not tried again until the program restarts.
    static const std::optional<SecretLibrary> library = loadSecretLibrary();
    return library ? &*library : nullptr;
}

/// Only where `secretLibrary()` has been checked: every object below comes from it.
const SecretLibrary& libsecret() { return *secretLibrary(); }

const SecretSchema& schema() {
    // SECRET_SCHEMA_NONE makes the schema name take part in matching, so a search ignores items
    // stored under other schemas. The entry with the null name ends the list; a new attribute goes
    // before it.
    static const SecretSchema value = {
        "app.quintarrow.Quintarrow.SecureItem",
        SECRET_SCHEMA_NONE,
        {
            {classAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {serviceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {accountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {accessGroupAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {accessibleAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return value;
}

struct HashTableUnref {
    void operator()(GHashTable* table) const { libsecret().g_hash_table_unref(table); }
};
// Releases the list nodes and the reference held on each item, so an item pointer taken from a
// list must not outlive it.
struct ItemListFree {
    void operator()(GList* list) const {
        libsecret().g_list_free_full(list, libsecret().g_object_unref);
    }
};
struct ObjectUnref {
    void operator()(gpointer object) const { libsecret().g_object_unref(object); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { libsecret().secret_value_unref(value); }
};
struct ErrorFree {
    void operator()(GError* error) const { libsecret().g_error_free(error); }
};

using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

/// The attributes that identify items matching `query`; the texts stay owned by `query`.
Attributes queryAttributes(const SecureItemQuery& query) {
    // The table is made without destroy functions: it borrows its keys and values. The query must
    // therefore outlive the table and keep its strings unchanged while it is in use.
    Attributes attributes(
        libsecret().g_hash_table_new(libsecret().g_str_hash, libsecret().g_str_equal));
    const auto insert = [&](const char* key, const std::string& value) {
        libsecret().g_hash_table_insert(attributes.get(), const_cast<char*>(key),
                                        const_cast<char*>(value.c_str()));
    };
    libsecret().g_hash_table_insert(attributes.get(), const_cast<char*>(classAttribute),
                                    const_cast<char*>(genericPasswordName));
    insert(serviceAttribute, query.service);
    insert(accountAttribute, query.account);
    // Leaving the key out widens the search to items of any group or none; an empty text in its
    // place would look for a group with an empty name.
    if (query.accessGroup) insert(accessGroupAttribute, *query.accessGroup);
    return attributes;
}

/// The items of our schema that match `attributes` in any collection, unlocked on the way.
/// Nothing when the service cannot be asked.
std::optional<ItemList> search(GHashTable* attributes, bool loadSecrets) {
    GError* rawError = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(
        SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GList* items = libsecret().secret_service_search_sync(nullptr, &schema(), attributes, flags,
                                                          nullptr, &rawError);
    if (rawError != nullptr) {
        Error error(rawError);
        libsecret().g_list_free_full(items, libsecret().g_object_unref);
        return std::nullopt;
    }
    // No match is a null list inside a filled optional, distinct from the empty optional of a
    // failure. Callers have to test both levels, as in `!items` and then `!*items`.
    return ItemList(items);
}

std::optional<std::string> attribute(GHashTable* attributes, const char* key) {
    const auto* value = static_cast<const char*>(libsecret().g_hash_table_lookup(attributes, key));
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<SecureItem> readItem(SecretItem* item) {
    Attributes attributes(libsecret().secret_item_get_attributes(item));
    Value value(libsecret().secret_item_get_secret(item));
    if (!attributes || !value) return std::nullopt;
    SecureItem result;
    result.identity.service = attribute(attributes.get(), serviceAttribute).value_or("");
    result.identity.account = attribute(attributes.get(), accountAttribute).value_or("");
    // Stays absent rather than becoming an empty text, since no group and an empty group name are
    // different identities.
    result.identity.accessGroup = attribute(attributes.get(), accessGroupAttribute);
    result.accessibility = attribute(attributes.get(), accessibleAttribute).value_or("");
    gsize length = 0;
    // The length comes with the value and not from a terminator, so secrets with zero bytes inside
    // survive. The bytes belong to `value` and are copied before it goes out of scope.
    const gchar* bytes = libsecret().secret_value_get(value.get(), &length);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    result.value.assign(begin, begin + length);
    return result;
}

// When the attributes cannot be read the answer is false, and `add` then reports a duplicate
// instead of creating a possible second item.
bool hasAccessGroup(SecretItem* item) {
    Attributes attributes(libsecret().secret_item_get_attributes(item));
    return attributes && libsecret().g_hash_table_contains(attributes.get(), accessGroupAttribute);
}

Value makeValue(std::span<const std::uint8_t> bytes) {
    // libsecret copies the bytes; a binary content type keeps them from being taken as text.
    return Value(libsecret().secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                              static_cast<gssize>(bytes.size()),
                                              "application/octet-stream"));
}

/// The collection that new items go into, unlocked. Nothing when there is none and none can be
/// created, or when the unlock is refused.
std::unique_ptr<SecretCollection, ObjectUnref> defaultCollection() {
    // Shared by the calls below. GLib expects it to be null before each one, which holds because
    // each failure returns at once.
    GError* rawError = nullptr;
    std::unique_ptr<SecretService, ObjectUnref> service(
        libsecret().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &rawError));
    if (rawError != nullptr) {
        Error error(rawError);
        return nullptr;
    }
    if (!service) return nullptr;
    std::unique_ptr<SecretCollection, ObjectUnref> collection(
        libsecret().secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                     SECRET_COLLECTION_NONE, nullptr, &rawError));
    if (rawError != nullptr) {
        Error error(rawError);
        return nullptr;
    }
    if (!collection) {
        // A fresh account may have no default keyring yet; the service asks the user for the
        // password of the new one.
        collection.reset(libsecret().secret_collection_create_sync(
            nullptr, "Default keyring", SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_CREATE_NONE,
            nullptr, &rawError));
        if (rawError != nullptr) {
            Error error(rawError);
            return nullptr;
        }
        if (!collection) return nullptr;
    }
    if (libsecret().secret_collection_get_locked(collection.get())) {
        // A one-element list built on the stack. It borrows the collection, so neither the list
        // nor its element is released after the call.
        GList objects{collection.get(), nullptr, nullptr};
        GList* unlocked = nullptr;
        libsecret().secret_service_unlock_sync(service.get(), &objects, nullptr, &unlocked,
                                               &rawError);
        // A dismissed prompt can end without an error and with nothing unlocked, so both signs are
        // checked. The result is taken before the list and the error are freed.
        const bool done = rawError == nullptr && unlocked != nullptr;
        libsecret().g_list_free_full(unlocked, libsecret().g_object_unref);
        if (rawError != nullptr) libsecret().g_error_free(rawError);
        if (!done) return nullptr;
    }
    return collection;
}

}  // namespace

SecureItemMatch SecretServiceItemStore::copyMatching(const SecureItemQuery& query,
                                                     bool returnItem) {
    if (!isStorable(query)) return {status::param, {}};
    if (secretLibrary() == nullptr) return {status::notAvailable, {}};
    const Attributes attributes = queryAttributes(query);
    // Secrets are loaded only on request; a mere existence test leaves them in the service.
    const auto items = search(attributes.get(), returnItem);
    if (!items) return {status::notAvailable, {}};
    if (!*items) return {status::itemNotFound, {}};
    SecureItemMatch match{status::success, {}};
    if (returnItem) {
        match.item = readItem(static_cast<SecretItem*>(items->get()->data));
        // Found but its secret could not be loaded: still locked after all.
        if (!match.item) return {status::notAvailable, {}};
    }
    return match;
}

OSStatus SecretServiceItemStore::add(const SecureItem& item) {
    if (!isStorable(item.identity) || !isStorableText(item.accessibility)) return status::param;
    if (secretLibrary() == nullptr) return status::notAvailable;
    Attributes attributes = queryAttributes(item.identity);
    // The service has no notion of a duplicate: look for one first. A query with an access
    // group matches only that group; without one, only an item without a group is the same.
    const auto existing = search(attributes.get(), false);
    if (!existing) return status::notAvailable;
    // With a group in the identity, the first entry found is already a duplicate. Without one, the
    // search also returns grouped items, which are skipped: if the only matches are in groups "a"
    // and "b", the loop ends and the item is created.
    for (GList* entry = existing->get(); entry != nullptr; entry = entry->next) {
        if (item.identity.accessGroup || !hasAccessGroup(static_cast<SecretItem*>(entry->data))) {
            return status::duplicateItem;
        }
    }

    const auto collection = defaultCollection();
    if (!collection) return status::notAvailable;
    // Added only after the search: with it in the query, an item of the same identity but another
    // accessibility would be missed and a second one created.
    libsecret().g_hash_table_insert(attributes.get(), const_cast<char*>(accessibleAttribute),
                                    const_cast<char*>(item.accessibility.c_str()));
    const std::string label = item.identity.account + " (" + item.identity.service + ")";
    const Value value = makeValue(item.value);
    GError* rawError = nullptr;
    std::unique_ptr<SecretItem, ObjectUnref> created(libsecret().secret_item_create_sync(
        collection.get(), &schema(), attributes.get(), label.c_str(), value.get(),
        SECRET_ITEM_CREATE_NONE, nullptr, &rawError));
    if (rawError != nullptr) {
        Error error(rawError);
        return status::notAvailable;
    }
    return created ? status::success : status::notAvailable;
}

OSStatus SecretServiceItemStore::update(const SecureItemQuery& query,
                                        std::span<const std::uint8_t> value) {
    if (!isStorable(query)) return status::param;
    if (secretLibrary() == nullptr) return status::notAvailable;
    const Attributes attributes = queryAttributes(query);
    const auto items = search(attributes.get(), false);
    if (!items) return status::notAvailable;
    if (!*items) return status::itemNotFound;
    const Value secret = makeValue(value);
    // A query without a group reaches matching items in all groups, and each gets the same value.
    // The first failure ends the loop, so items earlier in the list already hold the new value.
    for (GList* entry = items->get(); entry != nullptr; entry = entry->next) {
        GError* rawError = nullptr;
        libsecret().secret_item_set_secret_sync(static_cast<SecretItem*>(entry->data), secret.get(),
                                                nullptr, &rawError);
        if (rawError != nullptr) {
            Error error(rawError);
            return status::notAvailable;
        }
    }
    return status::success;
}

}  // namespace quintarrow
