#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <tuple>

#include "client/RelaySession.h"
#include "protocol/RelayAddress.h"

namespace boost::asio::ssl {
class context;
}

namespace quintarrow {

/// The relay client's serial context: all of a client's work runs on it.
using ClientStrand = boost::asio::strand<boost::asio::any_io_executor>;

/// How the client reaches the relay: it finds the relay host's addresses and makes the session
/// of each attempt, plain or over TLS that checks the relay's certificate against the system's
/// roots. Used only on the client's strand.
class RelayTransport {
public:
    explicit RelayTransport(ClientStrand strand);
    ~RelayTransport();

    RelayTransport(const RelayTransport&) = delete;
    RelayTransport& operator=(const RelayTransport&) = delete;

    /// The addresses of the relay's host.
    boost::asio::awaitable<
        std::tuple<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>>
    resolve(const RelayAddress& address);
    /// Ends a `resolve` under way (with an error).
    void cancel();

    /// A new session, not yet connected; nothing when TLS cannot be set up.
    std::shared_ptr<RelaySession> makeSession(bool secure);

private:
    ClientStrand m_strand;
    boost::asio::ip::tcp::resolver m_resolver;
    std::unique_ptr<boost::asio::ssl::context> m_tls;
};

}  // namespace quintarrow
