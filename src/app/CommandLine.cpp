/*
 * Picks the subcommand named by the first argument, runs it with the remaining ones and turns what
 * it returns or throws into an exit status. A subcommand can walk its arguments with the option
 * reader, whose two calls share one position: next() takes an option, value() takes what belongs
 * to it. A UsageError that the reader throws inside a running subcommand ends up in dispatch as
 * status 2.
 */
#include "app/CommandLine.h"

#include <exception>

namespace quintarrow {

namespace {

void printUsage(std::string_view program, std::span<const Subcommand> subcommands,
                std::ostream& out) {
    out << "Usage: " << program << " <command> [options]\n\nCommands:\n";
    std::size_t width = 0;
    for (const auto& subcommand : subcommands) width = std::max(width, subcommand.name.size());
    for (const auto& subcommand : subcommands) {
        // The longest name gets three blanks and shorter ones more, so the summaries line up: with
        // names of 6 and 7 letters the blanks are 4 and 3.
        out << "  " << subcommand.name << std::string(width - subcommand.name.size() + 3, ' ')
            << subcommand.summary << "\n";
    }
    out << "\nRun '" << program << " <command> --help' for a command's options, '" << program
        << " --version' for the version.\n";
}

}  // namespace

std::string versionText(std::string_view program) {
    return std::string(program) + " " + QUINTARROW_VERSION + "\n";
}

int dispatch(std::string_view program, std::span<const Subcommand> subcommands,
             std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    if (arguments.empty()) {
        printUsage(program, subcommands, err);
        return 2;
    }
    const auto& first = arguments.front();
    if (first == "--help" || first == "-h" || first == "help") {
        printUsage(program, subcommands, out);
        return 0;
    }
    if (first == "--version") {
        out << versionText(program);
        return 0;
    }
    for (const auto& subcommand : subcommands) {
        if (subcommand.name != first) continue;
        // UsageError derives from std::exception, so its handler has to come first; otherwise a
        // bad command line would end with status 1 and no hint.
        try {
            return subcommand.run(arguments.subspan(1), out, err);
        } catch (const UsageError& error) {
            err << program << " " << subcommand.name << ": " << error.what() << "\nRun '" << program
                << " " << subcommand.name << " --help' for its options.\n";
            return 2;
        } catch (const std::exception& error) {
            err << program << " " << subcommand.name << ": " << error.what() << "\n";
            return 1;
        }
    }
    err << program << ": unknown command '" << first << "'.\n\n";
    printUsage(program, subcommands, err);
    return 2;
}

bool OptionReader::next() {
    // An inline value still here was never fetched by value(), so the previous option is a flag
    // written like --flag=x. The test precedes the end check so that the last option is covered
    // too.
    if (m_inlineValue) throw UsageError(m_name + " takes no value.");
    if (m_index >= m_arguments.size()) return false;
    const auto& argument = m_arguments[m_index++];
    auto equals = argument.find('=');
    // Only the first '=' splits, so --url=a=b gives --url and a=b, and --url= gives an empty
    // value. An argument with a single dash stays whole.
    if (argument.starts_with("--") && equals != std::string::npos) {
        m_name = argument.substr(0, equals);
        m_inlineValue = argument.substr(equals + 1);
    } else {
        m_name = argument;
        m_inlineValue.reset();
    }
    return true;
}

std::string OptionReader::value() {
    if (m_inlineValue) {
        // Clearing the inline value marks it as fetched; without that the following next() would
        // throw.
        auto value = std::move(*m_inlineValue);
        m_inlineValue.reset();
        return value;
    }
    if (m_index >= m_arguments.size()) throw UsageError(m_name + " needs a value.");
    return m_arguments[m_index++];
}

}  // namespace quintarrow
