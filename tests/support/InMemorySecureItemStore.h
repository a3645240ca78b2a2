#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/SecureItemStore.h"

namespace quintarrow::test {

/// A secure item store in memory with the matching rules of the real stores, for the unit
/// tests of the logic above them. A status set in `failCopy`, `failAdd` or `failUpdate` makes
/// that operation return it without any effect; the call counters show what was asked.
class InMemorySecureItemStore final : public SecureItemStore {
public:
    std::vector<SecureItem> items;
    std::optional<OSStatus> failCopy;
    std::optional<OSStatus> failAdd;
    std::optional<OSStatus> failUpdate;
    int copyCalls = 0;
    int addCalls = 0;
    int updateCalls = 0;

    int calls() const { return copyCalls + addCalls + updateCalls; }

    /// Stores an item directly, as another program would have.
    void put(std::string service, std::string account, std::optional<std::string> group,
             std::string_view value, std::string accessibility = "afterFirstUnlock") {
        items.push_back(SecureItem{{SecureItemClass::genericPassword, std::move(service),
                                    std::move(account), std::move(group)},
                                   std::move(accessibility),
                                   std::vector<std::uint8_t>(value.begin(), value.end())});
    }

    /// The item with exactly this identity, if any.
    const SecureItem* find(const SecureItemQuery& identity) const {
        const auto it = std::find_if(items.begin(), items.end(), [&](const SecureItem& item) {
            return item.identity == identity;
        });
        return it == items.end() ? nullptr : &*it;
    }

    SecureItemMatch copyMatching(const SecureItemQuery& query, bool returnItem) override {
        ++copyCalls;
        if (failCopy) return {*failCopy, {}};
        if (!isStorable(query)) return {secure_item_status::param, {}};
        for (const SecureItem& item : items) {
            if (!matches(query, item.identity)) continue;
            SecureItemMatch match{secure_item_status::success, {}};
            if (returnItem) match.item = item;
            return match;
        }
        return {secure_item_status::itemNotFound, {}};
    }

    OSStatus add(const SecureItem& item) override {
        ++addCalls;
        if (failAdd) return *failAdd;
        if (!isStorable(item.identity)) return secure_item_status::param;
        if (find(item.identity)) return secure_item_status::duplicateItem;
        items.push_back(item);
        return secure_item_status::success;
    }

    OSStatus update(const SecureItemQuery& query, std::span<const std::uint8_t> value) override {
        ++updateCalls;
        if (failUpdate) return *failUpdate;
        if (!isStorable(query)) return secure_item_status::param;
        OSStatus result = secure_item_status::itemNotFound;
        for (SecureItem& item : items) {
            if (!matches(query, item.identity)) continue;
            item.value.assign(value.begin(), value.end());
            result = secure_item_status::success;
        }
        return result;
    }
};

}  // namespace quintarrow::test
