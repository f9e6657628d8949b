#pragma once
// The network layer under the bridge client: URLs, one HTTP/1.1 exchange, and a
// WebSocket connection, each over plain TCP or TLS (verified against the system's
// CA store and the URL's host name). Every operation runs on the calling thread
// up to a deadline.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/Records.h"

namespace helmor::client::net {

struct Url {
    std::string scheme;  // lower case
    std::string host;    // without IPv6 brackets
    std::string port;    // explicit or the scheme's default
    std::string target;  // path and query, "/" when empty
    bool tls() const { return scheme == "https" || scheme == "wss"; }
};

// "parse %q: <why>" for texts that are no absolute URL with an authority.
Result<Url> parseUrl(const std::string& text);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    unsigned status = 0;
    std::string body;
};

// A TLS context that trusts the system's CA store; one per client.
std::shared_ptr<boost::asio::ssl::context> systemTlsContext();

struct Exchange {
    std::string method;
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    Deadline deadline;  // the caller's
    Duration limit;     // the client's own limit per request
    // Of the body of an error reply (status 300 or above) only the first this many
    // bytes are read.
    std::size_t errorBodyLimit = 65536;
};

// One request and its complete reply, on a connection of its own.
Outcome<Response> roundTrip(const Exchange& x, boost::asio::ssl::context* tls);

// An open WebSocket; its asynchronous operations run on the io_context it was
// opened with, which one thread runs.
class WebSocket {
public:
    using Done = std::function<void(boost::beast::error_code, std::size_t)>;
    virtual ~WebSocket() = default;
    virtual void asyncRead(boost::beast::flat_buffer& buffer, Done done) = 0;
    virtual void asyncWriteText(const std::string& text, Done done) = 0;
    virtual void asyncClose(boost::beast::websocket::close_code code,
                            std::function<void(boost::beast::error_code)> done) = 0;
    virtual boost::beast::websocket::close_reason closeReason() const = 0;
    // Aborts every pending operation at once.
    virtual void abort() = 0;
    // Reads one message on the calling thread, until the deadline.
    virtual Outcome<std::string> readOne(Deadline deadline) = 0;
};

// Opens a WebSocket at url with the headers, through the handshake. A refused
// upgrade with a status above 299 is a bridge error of that status.
Outcome<std::unique_ptr<WebSocket>> dialWebSocket(boost::asio::io_context& io, const Url& url,
                                                  const Headers& headers, std::size_t messageMax,
                                                  Deadline deadline,
                                                  boost::asio::ssl::context* tls);

// The standard reason phrase of an HTTP status.
std::string reasonPhrase(unsigned status);

}  // namespace helmor::client::net
