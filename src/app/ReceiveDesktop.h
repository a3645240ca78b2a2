#pragma once

#include <functional>
#include <ostream>

#include "app/ReceiveCommand.h"
#include "receive/ReceiveReport.h"
#include "receive/ReceivedItem.h"

namespace quintarrow::receive_desktop {

// What of `quintarrow receive` needs Qt: the desktop clipboard and notifications. `quintarrow`
// is built without them, so that the relay, the configuration and a receive into a folder start
// without loading Qt's libraries; a receive with --clipboard or --notify is handed over to
// `quintarrow-desktop`, the same program with Qt, which takes the process over with the same
// command line.

/// Hands an item that was received to the desktop (the clipboard, notifications).
using ItemDelivery = std::function<void(ReceivedItem)>;

/// Readies the desktop's side for `options` (--clipboard or --notify): chooses how the clipboard
/// is reached and makes sure that Qt can reach the display that needs; where nothing reaches
/// the clipboard, each item says so. Before any other thread exists. Without Qt, hands the
/// process over (`commandLine` is the program's own `argv`) and returns only by throwing
/// `std::runtime_error` when that cannot be done.
void prepare(const ReceiveCommandOptions& options, char** commandLine);

/// Runs the desktop's side in Qt's event loop on this thread until `receive` (run on a thread
/// of its own, given what to hand each item to) returns, and returns its status; rethrows what
/// it throws. Problems of the clipboard and of notifications are written to `err`, and what
/// became of an item on the clipboard to `report`. After `prepare`.
int run(const ReceiveCommandOptions& options,
        const std::function<int(const ItemDelivery&)>& receive, ReceiveReport& report,
        std::ostream& err);

}  // namespace quintarrow::receive_desktop
