// The handled-envelopes file. The first byte is the limit, the rest the file's text. Its
// identifiers are exactly the newest `limit` distinct UUID lines that are finished, oldest
// first; a store opened on the file knows only such identifiers, all of them when the file is
// small; and an identifier remembered after that is known to the next store, whatever the file
// held.
#include <algorithm>
#include <map>

#include "FuzzSupport.h"
#include "receive/HandledEnvelopes.h"

using namespace quintarrow;

namespace {

// The same answer, found the plain way: every finished line, the last occurrence counting.
std::vector<std::string> expectedIds(std::string_view text, std::size_t limit) {
    std::map<std::string, std::size_t> last;
    std::size_t line = 0;
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; ++line) {
        const std::string_view id = text.substr(0, end);
        if (isStorableEnvelopeId(id)) last[std::string(id)] = line;
        text.remove_prefix(end + 1);
    }
    std::vector<std::pair<std::size_t, std::string>> ordered;
    for (const auto& [id, at] : last) ordered.emplace_back(at, id);
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::string> ids;
    for (std::size_t i = ordered.size() > limit ? ordered.size() - limit : 0; i < ordered.size();
         ++i) {
        ids.push_back(ordered[i].second);
    }
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = data[0] % 17;
    const std::string_view text = fuzz::text(data + 1, size - 1);
    const auto ids = parseHandledEnvelopeIds(text, limit);
    fuzz::require(ids == expectedIds(text, limit), "the newest distinct identifiers, in order");

    static const std::filesystem::path file = fuzz::scratchFolder() / "handled-envelopes";
    fuzz::writeFile(file, text);
    const std::size_t kept = std::max<std::size_t>(limit, 1);
    const auto all = parseHandledEnvelopeIds(text, kept);
    {
        HandledEnvelopes handled(file, kept);
        const bool small = text.size() <= 2 * kept * 37;
        for (const auto& id : all) {
            fuzz::require(handled.contains(id) || !small, "a small file is read whole");
        }
        const std::string fresh = "ffffffff-ffff-4fff-bfff-ffffffffffff";
        if (std::find(all.begin(), all.end(), fresh) != all.end()) return 0;
        fuzz::require(!handled.contains(fresh), "only what the file holds");
        handled.remember(fresh);
    }
    HandledEnvelopes reopened(file, kept);
    fuzz::require(reopened.contains("ffffffff-ffff-4fff-bfff-ffffffffffff"),
                  "a remembered identifier outlives the store");
    return 0;
}
