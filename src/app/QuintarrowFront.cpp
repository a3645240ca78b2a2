#include <algorithm>
#include <csignal>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ConfigCommand.h"
#include "app/ProgramHandOver.h"
#include "app/QuintarrowCommands.h"
#include "app/ReceiveCommand.h"
#include "app/RelayCommand.h"

// `quintarrow` as it is run: it answers --version, --help and each subcommand's --help with the
// texts of the commands, and hands everything else over to the program that holds the commands,
// which gets the same command line in the same process. It links neither the commands nor the
// libraries they load, so that these answers come as fast as a program's start can be.

namespace quintarrow {
namespace {

/// The program with the commands, relative to this one's folder (see the CMake file).
constexpr const char* commandsProgram = QUINTARROW_COMMANDS_PROGRAM;

/// Prints `help` when the arguments ask for nothing else (the commands print it then too);
/// anything else, also a mistake, is for the commands to answer.
Subcommand::Run helpOrCommands(const char* help, char** argv) {
    return [help, argv](std::span<const std::string> arguments, std::ostream& out,
                        std::ostream&) -> int {
        const bool onlyHelp =
            !arguments.empty() && std::ranges::all_of(arguments, [](const std::string& argument) {
                return argument == "--help" || argument == "-h";
            });
        if (onlyHelp) {
            out << help;
            return 0;
        }
        const HandOverFailure failure = handOverTo(commandsProgram, argv);
        throw std::runtime_error("the command needs " + failure.description() + ".");
    };
}

}  // namespace
}  // namespace quintarrow

int main(int argc, char** argv) {
    using namespace quintarrow;
    // As in the commands: a reader of standard output gone shows as EPIPE, never as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<Subcommand> subcommands = quintarrowSubcommands({
        .relay = helpOrCommands(relayCommandHelp, argv),
        .config = helpOrCommands(configCommandHelp, argv),
        .receive = helpOrCommands(receiveCommandHelp, argv),
    });
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return dispatch("quintarrow", subcommands, arguments, std::cout, std::cerr);
}
