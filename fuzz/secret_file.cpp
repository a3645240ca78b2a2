// The secret file: any contents read as items or as a damaged store, never as anything else;
// a damaged file is never changed, and an added item joins every item that was there.
#include "FuzzSupport.h"
#include "platform/FileSecureItemStore.h"

using namespace quintarrow;
namespace status = secure_item_status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path file = fuzz::scratchFolder() / "secrets.json";
    const std::string_view contents = fuzz::text(data, size);
    fuzz::writeFile(file, contents);
    FileSecureItemStore store(file);

    const SecureItemQuery any{SecureItemClass::genericPassword, "app.quintarrow.Quintarrow",
                              "pairingCode", std::nullopt};
    const SecureItemMatch before = store.copyMatching(any, true);
    fuzz::require(before.status == status::success || before.status == status::itemNotFound ||
                      before.status == status::decode,
                  "read, missing or damaged");
    fuzz::require(before.item.has_value() == (before.status == status::success),
                  "an item exactly when found");

    const SecureItem added{{SecureItemClass::genericPassword, "fuzz", "added", std::nullopt},
                           std::string(accessibleAfterFirstUnlock),
                           {0, 1, 2, 0xff}};
    const OSStatus result = store.add(added);
    if (before.status == status::decode) {
        fuzz::require(result == status::decode, "a damaged file refuses changes");
        fuzz::require(fuzz::readFile(file) == contents, "a damaged file is left as it was");
        return 0;
    }
    fuzz::require(result == status::success || result == status::duplicateItem,
                  "a readable file takes a new item");
    const SecureItemMatch found = store.copyMatching(added.identity, true);
    fuzz::require(found.status == status::success, "the added item is found");
    // A query without a group also matches an item of the same name in a group, which may come
    // first; only then is the found item not the added one.
    if (result == status::success) {
        fuzz::require(*found.item == added || found.item->identity.accessGroup.has_value(),
                      "with its bytes");
    }
    const SecureItemMatch after = store.copyMatching(any, true);
    fuzz::require(after.status == before.status && after.item == before.item,
                  "the other items are kept");
    return 0;
}
