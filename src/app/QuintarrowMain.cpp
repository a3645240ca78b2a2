#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/RelayCommand.h"

int main(int argc, char** argv) {
    using namespace quintarrow;
    // New subcommands join this table.
    const std::vector<Subcommand> subcommands = {
        {"relay", "Run a development relay for tests, demos and local use", runRelayCommand},
    };
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return dispatch("quintarrow", subcommands, arguments, std::cout, std::cerr);
}
