#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "app/DesktopHandOver.h"
#include "app/ReceiveDesktop.h"

namespace quintarrow::receive_desktop {

void prepare(const ReceiveCommandOptions&, char** commandLine) {
    const HandOverFailure failure = handOverTo("quintarrow-desktop", commandLine);
    throw std::runtime_error("--clipboard and --notify need " + failure.description() + ".");
}

int run(const ReceiveCommandOptions&, const std::function<int(const ItemDelivery&)>&,
        ReceiveReport&, std::ostream&) {
    std::cerr << "quintarrow: internal error: Qt is not part of this program\n";
    std::abort();
}

}  // namespace quintarrow::receive_desktop
