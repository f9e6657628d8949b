#pragma once
// What an HTTP exchange and a WebSocket share below Beast: running an io_context
// up to a deadline, the TCP dial and the TLS handshake.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <functional>
#include <string>

#include "client/Net.h"

namespace helmor::client::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

inline constexpr const char* kDeadlineText = "context deadline exceeded";

// Runs io until done is set or the deadline passes; at the deadline abort()
// cancels the operation, which then completes, and the answer is false.
bool runUntil(asio::io_context& io, const bool& done, Deadline deadline,
              const std::function<void()>& abort);

// "host:port", the port left out when it is the scheme's default.
std::string hostHeader(const Url& u);

// A value with a line break or NUL would end the header early and smuggle the
// rest into the request.
Failure checkHeaders(const Headers& headers);

// Resolves and connects the socket; failures read "dial tcp <host:port>: <why>".
Failure dial(asio::io_context& io, tcp::socket& socket, const Url& u, Deadline deadline,
             const std::string& timeoutText);

// The TLS handshake with SNI and host-name verification.
Failure secure(asio::io_context& io, ssl::stream<tcp::socket>& stream, const Url& u,
               Deadline deadline, const std::string& timeoutText);

}  // namespace helmor::client::net
