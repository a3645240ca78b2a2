#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quintarrow::fuzz {

/// Stops the run with `what` when a property that must hold does not: libFuzzer then keeps
/// the input as a crash.
inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// A folder of this process's own, made once and removed at exit, for targets that read files.
inline const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base && base[0] == '/' ? base : "/tmp") + "/quintarrow-fuzz-XXXXXX";
        require(::mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchFolder(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

/// Replaces `file` with exactly `contents`.
inline void writeFile(const std::filesystem::path& file, std::string_view contents) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    require(out != nullptr, "a scratch file can be written");
    require(std::fwrite(contents.data(), 1, contents.size(), out) == contents.size(),
            "a scratch file can be written");
    std::fclose(out);
}

inline std::string readFile(const std::filesystem::path& file) {
    std::string contents;
    if (std::FILE* in = std::fopen(file.c_str(), "rb")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) contents.append(buffer, got);
        std::fclose(in);
    }
    return contents;
}

}  // namespace quintarrow::fuzz
