// Shows the terminal sheet in one state on its own terminal, for the pseudo-terminal tests.
// Usage: terminal_sheet_probe STATE (Preparing, Ready, Sending, …). Prints "<<send>>" or
// "<<cancel>>" on standard output when a button is pressed, "<<interrupt>>" for Ctrl-C, then
// ends normally.

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>

#include "support/SheetStates.h"
#include "ui/terminal/TerminalSheet.h"

int main(int argc, char** argv) {
    using namespace quintarrow;
    if (argc != 2) return 2;
    const std::string wanted = argv[1];
    test::ControllerLikeSheet sheet;
    bool known = false;
    for (const test::SheetState state : test::allSheetStates) {
        if (test::sheetStateName(state) == wanted) {
            sheet.show(state, "https://example.com/shared");
            known = true;
        }
    }
    if (!known) return 2;

    boost::asio::io_context io;
    TerminalSheet terminal(sheet.model, io.get_executor());
    auto pressed = [&](const char* marker) {
        std::fputs(marker, stdout);
        std::fflush(stdout);
        io.stop();
    };
    sheet.model.sendButton.action = [&] { pressed("<<send>>\n"); };
    sheet.model.cancelButton.action = [&] { pressed("<<cancel>>\n"); };
    terminal.setInterruptHandler([&] { pressed("<<interrupt>>\n"); });
    terminal.start();
    io.run();
    return 0;
}
