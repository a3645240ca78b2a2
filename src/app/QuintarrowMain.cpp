#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/ConfigCommand.h"
#include "app/QuintarrowCommands.h"
#include "app/ReceiveCommand.h"
#include "app/RelayCommand.h"
#include "platform/CoreDumps.h"

int main(int argc, char** argv) {
    using namespace quintarrow;
    keepSecretsOutOfCoreDumps();
    // A peer that went away (Redis killed, a reader of standard output gone) shows as EPIPE
    // where it is written to, never as a signal that ends the relay or the receiver silently.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<Subcommand> subcommands = quintarrowSubcommands({
        .relay = runRelayCommand,
        .config = [](auto arguments, auto& out,
                     auto& err) { return runConfigCommand(arguments, out, err); },
        .receive = [argv](auto arguments, auto& out,
                          auto& err) { return runReceiveCommand(arguments, out, err, argv); },
    });
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return dispatch("quintarrow", subcommands, arguments, std::cout, std::cerr);
}
