#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/ConfigCommand.h"
#include "app/ReceiveCommand.h"
#include "app/RelayCommand.h"
#include "platform/CoreDumps.h"

int main(int argc, char** argv) {
    using namespace quintarrow;
    keepSecretsOutOfCoreDumps();
    // A peer that went away (Redis killed, a reader of standard output gone) shows as EPIPE
    // where it is written to, never as a signal that ends the relay or the receiver silently.
    std::signal(SIGPIPE, SIG_IGN);
    // New subcommands join this table.
    const std::vector<Subcommand> subcommands = {
        {"relay", "Run a relay service, in memory or on Redis", runRelayCommand},
        {"config", "Show or change the relay settings and secrets that sends use",
         [](std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
             return runConfigCommand(arguments, out, err);
         }},
        {"receive", "Join the relay room and save or print what arrives",
         [argv](std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
             return runReceiveCommand(arguments, out, err, argv);
         }},
    };
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return dispatch("quintarrow", subcommands, arguments, std::cout, std::cerr);
}
