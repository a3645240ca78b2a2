#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quintarrow {

/// A mistake in the command line. The dispatcher prints its text with a hint at `--help` and
/// exits with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One subcommand of a program. `run` gets the arguments after the subcommand's name and
/// returns the exit status; it throws `UsageError` for a bad command line and any other
/// exception for a failure (printed as "<program> <name>: <what>", exit status 1).
struct Subcommand {
    using Run = std::function<int(std::span<const std::string> arguments, std::ostream& out,
                                  std::ostream& err)>;
    std::string name;
    std::string summary;
    Run run;
};

/// The line that `--version` prints: the program's name and the project's version.
std::string versionText(std::string_view program);

/// Runs the subcommand named by the first argument. `--help` / `-h` (or `help`) prints the list
/// of subcommands to `out` and returns 0, `--version` prints `versionText`; no argument or an
/// unknown subcommand prints the list to `err` and returns 2.
int dispatch(std::string_view program, std::span<const Subcommand> subcommands,
             std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

/// Reads options of the forms `--name value` and `--name=value` in order. Throws `UsageError`
/// for a missing value.
class OptionReader {
public:
    explicit OptionReader(std::span<const std::string> arguments) : m_arguments(arguments) {}

    /// True while arguments remain; `name()` is then the current option (up to any '=').
    bool next();
    const std::string& name() const { return m_name; }
    /// The current option's value (after '=' or the following argument).
    std::string value();

private:
    std::span<const std::string> m_arguments;
    std::size_t m_index = 0;
    std::string m_name;
    std::optional<std::string> m_inlineValue;
};

}  // namespace quintarrow
