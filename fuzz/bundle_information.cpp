// The program-information file: any contents give a value or nothing for a key, and the shared
// access group read from it is nothing or a text of the required form.
#include <boost/json.hpp>

#include "FuzzSupport.h"
#include "platform/AppIdentifiers.h"
#include "platform/BundleInformation.h"
#include "settings/KeychainStore.h"

using namespace quintarrow;

namespace {

/// Never asked: reading the access group touches only the information file.
class NoStore final : public SecureItemStore {
public:
    SecureItemMatch copyMatching(const SecureItemQuery&, bool) override { std::abort(); }
    OSStatus add(const SecureItem&) override { std::abort(); }
    OSStatus update(const SecureItemQuery&, std::span<const std::uint8_t>) override {
        std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path file = fuzz::scratchFolder() / "Info.json";
    fuzz::writeFile(file, fuzz::text(data, size));
    const BundleInformation bundle(file);
    bundle.object("CFBundleIdentifier");
    const auto value = bundle.object(KeychainStore::accessGroupKey);

    NoStore store;
    const auto group = KeychainStore(store, bundle).sharedAccessGroup();
    if (group) {
        fuzz::require(value && value->is_string(), "a group comes from a text");
        fuzz::require(group->ends_with("." + std::string(AppIdentifier) + ".shared"),
                      "a group of the required form");
        fuzz::require(group->find("$(") == std::string::npos, "no unexpanded variable");
    }
    return 0;
}
