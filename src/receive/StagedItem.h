#pragma once

#include <functional>
#include <string>
#include <vector>

#include "receive/ReceivedFile.h"

namespace quintarrow {

/// The files of one item, written under staging names in the output folder first and put in
/// place under their own names only once all of them are written and the item is recorded as
/// handled. A failure leaves nothing of the item behind, so that it is saved whole when the
/// relay delivers it again; a crash at any point leaves it either saved once or to be saved,
/// since `finishInterrupted` completes what was recorded and removes what was not.
///
/// The staging files are ".quintarrow-ID.N.part" and the list of their names
/// ".quintarrow-ID.manifest", beside the item's files. Thread: one thread at a time.
class StagedItem {
public:
    /// `id` is the envelope's identifier: in the form the handled-items record keeps, it names
    /// the staging files, so that a later run can tell what became of them; any other identifier
    /// stages under a name of this run only.
    StagedItem(int folder, const std::string& id);
    ~StagedItem();

    StagedItem(const StagedItem&) = delete;
    StagedItem& operator=(const StagedItem&) = delete;

    /// Writes one file of the item, durably, under a staging name. Throws `std::runtime_error`
    /// with the user's text (which names `name`) when it cannot be written.
    void add(const std::string& name, const FilePieces& pieces);

    /// Writes the list of the staged files, durably: from here on, a crash leaves the item to be
    /// completed when it is recorded as handled, and to be removed when it is not.
    void prepare();

    /// Puts every staged file in place without replacing anything and forgets the staging.
    /// Returns the names used, in the order the files were added. A file that cannot be put in
    /// place throws `std::runtime_error`; the others stay staged for `finishInterrupted`.
    std::vector<std::string> commit();

    /// Removes what was staged; does nothing once committed.
    void discard() noexcept;

    /// What earlier runs left in the folder: items that `isHandled` says were recorded are put
    /// in place (their names are returned), all others are removed.
    static std::vector<std::string> finishInterrupted(
        int folder, const std::function<bool(const std::string& id)>& isHandled);

private:
    int m_folder;
    std::string m_stem;
    std::vector<std::string> m_names;
    bool m_prepared = false;
    bool m_done = false;
};

}  // namespace quintarrow
