/*
 * Pairs each subcommand's name and summary with the runner its caller supplies, so that both main
 * functions offer the same commands while running them differently.
 */
#include "app/QuintarrowCommands.h"

#include <utility>

namespace quintarrow {

std::vector<Subcommand> quintarrowSubcommands(QuintarrowRunners runners) {
    return {
        {"relay", "Run a relay service, in memory or on Redis", std::move(runners.relay)},
        {"config", "Show or change the relay settings and secrets that sends use",
         std::move(runners.config)},
        {"receive", "Join the relay room and save or print what arrives",
         std::move(runners.receive)},
    };
}

}  // namespace quintarrow
