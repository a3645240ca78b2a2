#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quintarrow::test {

/// A fresh folder removed with everything in it at the end of the test. `setEnvironment`
/// points an environment variable at it for the test's duration and restores it afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quintarrow-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TemporaryFolder() {
        if (m_variable) {
            if (m_previous) {
                setenv(m_variable->c_str(), m_previous->c_str(), 1);
            } else {
                unsetenv(m_variable->c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    void setEnvironment(const std::string& variable) {
        if (const char* previous = std::getenv(variable.c_str())) m_previous = previous;
        m_variable = variable;
        setenv(variable.c_str(), m_path.c_str(), 1);
    }

private:
    std::filesystem::path m_path;
    std::optional<std::string> m_variable;
    std::optional<std::string> m_previous;
};

}  // namespace quintarrow::test
