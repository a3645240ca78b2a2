#pragma once

#include <vector>

#include "app/CommandLine.h"

namespace quintarrow {

/// How each subcommand of `quintarrow` runs: the commands themselves in the program that holds
/// them, an answer to --help or a hand-over to that program in `quintarrow` itself. New
/// subcommands join this table and `quintarrowSubcommands`.
struct QuintarrowRunners {
    Subcommand::Run relay;
    Subcommand::Run config;
    Subcommand::Run receive;
};

/// The subcommands of `quintarrow`, in the order its usage lists them.
std::vector<Subcommand> quintarrowSubcommands(QuintarrowRunners runners);

}  // namespace quintarrow
