#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quintarrow::test {

/// A file of the source tree, by its path from the project's root.
inline std::filesystem::path sourcePath(const std::string& relative) {
    return std::filesystem::path(QUINTARROW_SOURCE_DIR) / relative;
}

inline std::string readTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quintarrow::test
