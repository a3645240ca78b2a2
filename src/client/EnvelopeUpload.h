#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "client/RelaySession.h"
#include "client/UploadProgress.h"
#include "protocol/SealedEnvelope.h"

namespace quintarrow {

/// Writes the envelope's binary message to `session` as one message, in parts of 1 MiB, telling
/// `progress` (may be empty) after each: from the shared buffer, or made by its sealing on
/// `pool`, each part while the one before is written. The first error of a write, or
/// `invalid_argument` for a sealing that has already been used. On the session's strand; the
/// caller holds the session's writes for the whole message.
boost::asio::awaitable<boost::system::error_code> writeEnvelopeInParts(
    RelaySession& session, const SealedEnvelope& envelope, boost::asio::any_io_executor pool,
    const UploadProgressHandler& progress);

}  // namespace quintarrow
