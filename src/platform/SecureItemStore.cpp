/*
 * Holds the rules shared by the item stores, for matching identities and for texts that can be
 * stored, and picks the store to use from an environment variable. A setting it does not know ends
 * in an exception, not in another store.
 */
#include "platform/SecureItemStore.h"

#include <glib.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/FileSecureItemStore.h"
#include "platform/SecretServiceItemStore.h"

namespace quintarrow {

bool SecureItemStore::matches(const SecureItemQuery& query, const SecureItemQuery& item) {
    // A group in the query is compared with the item's optional, so group "a" does not match an
    // item without a group; a query without one skips the test.
    return query.itemClass == item.itemClass && query.service == item.service &&
           query.account == item.account &&
           (!query.accessGroup || query.accessGroup == item.accessGroup);
}

bool SecureItemStore::isStorableText(std::string_view text) {
    // Rejects NUL as well: the Secret Service keeps attributes as C strings.
    return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

bool SecureItemStore::isStorable(const SecureItemQuery& query) {
    return isStorableText(query.service) && isStorableText(query.account) &&
           (!query.accessGroup || isStorableText(*query.accessGroup));
}

std::unique_ptr<SecureItemStore> SecureItemStore::fromEnvironment() {
    constexpr std::string_view variable = "QUINTARROW_SECRET_STORE";
    const char* value = std::getenv(variable.data());
    // A variable set to empty text counts as unset.
    const std::string_view choice = value ? value : "";
    if (choice.empty() || choice == "secret-service") {
        return std::make_unique<SecretServiceItemStore>();
    }
    constexpr std::string_view filePrefix = "file:";
    if (choice.starts_with(filePrefix)) {
        // Everything after the prefix is the path as it stands: "file:/tmp/s.json" gives
        // "/tmp/s.json", and a $HOME inside it is not expanded here.
        const std::string_view path = choice.substr(filePrefix.size());
        if (path.empty()) {
            throw std::runtime_error(
                "QUINTARROW_SECRET_STORE=file: needs the path of the secrets file, for example "
                "file:$HOME/.local/share/quintarrow/secrets.json.");
        }
        return std::make_unique<FileSecureItemStore>(std::filesystem::path(path));
    }
    throw std::runtime_error("QUINTARROW_SECRET_STORE is \u201c" + std::string(choice) +
                             "\u201d; use \u201csecret-service\u201d (the default) or "
                             "\u201cfile:PATH\u201d.");
}

}  // namespace quintarrow
