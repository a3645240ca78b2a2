#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/ExtensionContext.h"
#include "protocol/ClipboardPayload.h"

namespace quintarrow {

/// Turns a share request into the one payload the share target sends. Looks only at the first
/// attachment of the first input item and tries, in this order: a URL (a file URL is read as a
/// file, a link becomes text and bookmark), HTML with its plain text when offered, plain text,
/// a PNG image (at most `manualTransferLimit` bytes), and else a file of the first registered
/// type that is neither "public.item" nor "public.data". The URL and HTML loads fall through
/// to the next kind when they fail; every other failure ends the assembly. Loads run one after
/// another; the task starts and ends on its executor (the main thread) and only waits there:
/// file reads and the encoding of files and images run on `background`. Text and HTML are
/// checked as they load (`sharedText`, `sharedHtml`), so nothing that is not UTF-8 ever
/// reaches a payload.
///
/// Throws `ShareError::unsupportedContent` (no request, no usable item or attachment, a URL
/// without scheme, no registered type), `ShareError::invalidFile` (an image over the cap),
/// `QuintarrowProtocolError::rejected` (text that is not UTF-8, HTML that cannot be made so),
/// or the error of a load, a file read or the file payload, unchanged.
boost::asio::awaitable<ClipboardPayload> makePayload(std::shared_ptr<ExtensionContext> context,
                                                     boost::asio::any_io_executor background);

}  // namespace quintarrow
