/*
 * Answers for the desktop side in the build without Qt: prepare either replaces the process or
 * throws, so runReceiveCommand, which calls it first, never gets as far as run.
 */
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "app/ProgramHandOver.h"
#include "app/ReceiveDesktop.h"

namespace quintarrow::receive_desktop {

void prepare(const ReceiveCommandOptions& options, char** commandLine) {
    const HandOverFailure failure = handOverTo("quintarrow-desktop", commandLine);
    // runReceiveCommand calls this with at least one of the two options set, so no --notify means
    // --clipboard alone.
    const char* const wanted = !options.notify      ? "--clipboard needs "
                               : !options.clipboard ? "--notify needs "
                                                    : "--clipboard and --notify need ";
    throw std::runtime_error(wanted + failure.description() + ".");
}

int run(const ReceiveCommandOptions&, const std::function<int(const ItemDelivery&)>&,
        ReceiveReport&, std::ostream&) {
    std::cerr << "quintarrow: internal error: Qt is not part of this program\n";
    std::abort();
}

}  // namespace quintarrow::receive_desktop
