#pragma once

#include <filesystem>

#include "platform/SecureItemStore.h"

namespace quintarrow {

/// Items in one JSON file, for machines without a Secret Service and for tests; used only when
/// chosen explicitly. The values are not encrypted: the file is protected only by its mode.
///
/// The file is created with mode 0600, its missing folders with 0700. Every change writes a
/// temporary file beside it, syncs it and renames it over the old one while holding a lock on
/// "<file>.lock", so a crash leaves either the old or the new file and concurrent writers lose
/// no item. Value bytes are stored as unpadded base64url, so any bytes survive.
///
/// A missing file holds no items. A file that cannot be read or decoded (truncated, damaged,
/// edited by hand) also reads as no items (`copyMatching` gives `decode` or `io`), and `add`
/// and `update` fail with that status instead of replacing what may still be recovered.
class FileSecureItemStore final : public SecureItemStore {
public:
    explicit FileSecureItemStore(std::filesystem::path file) : m_file(std::move(file)) {}

    const std::filesystem::path& path() const { return m_file; }

    SecureItemMatch copyMatching(const SecureItemQuery& query, bool returnItem) override;
    OSStatus add(const SecureItem& item) override;
    OSStatus update(const SecureItemQuery& query, std::span<const std::uint8_t> value) override;

private:
    std::filesystem::path m_file;
};

}  // namespace quintarrow
