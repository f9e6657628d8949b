/*
 * Runs Asio's asynchronous resolve, connect and TLS handshake to completion on the calling thread,
 * each bounded by a deadline through runUntil. dial connects the TCP socket first, and secure then
 * handshakes over that same socket as the stream's next layer, with SNI and host-name
 * verification. The completion handlers capture locals by reference. This holds because runUntil
 * keeps running io after an abort until the handler has set done or io has no work left.
 * systemTlsContext builds the client context that trusts the system's CA store.
 */
#include "client/Socket.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

namespace helmor::client::net {

using error_code = boost::system::error_code;

bool runUntil(asio::io_context& io, const bool& done, Deadline deadline,
              const std::function<void()>& abort) {
    // run_one returns 0 and stops io once it runs out of work, so an earlier call may have left it
    // stopped. restart clears that.
    io.restart();
    // run_one_until returns 0 both at the deadline and when no work remains, so done is checked
    // again afterwards.
    while (!done && io.run_one_until(deadline) > 0) {
    }
    if (done) return true;
    abort();
    // After abort, io runs without a deadline so that the cancelled handler gets to run before its
    // captured locals go out of scope.
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    return false;
}

std::string hostHeader(const Url& u) {
    // An IPv6 host, which contains ':', is bracketed. For example, host "::1" with port "8443"
    // gives "[::1]:8443", while https on "443" gives the bare host.
    std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    const bool defaultPort = (u.tls() && u.port == "443") || (!u.tls() && u.port == "80");
    return defaultPort ? host : host + ":" + u.port;
}

Failure checkHeaders(const Headers& headers) {
    for (const auto& [name, value] : headers)
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return Error("invalid header field value for " + quote(name));
    return {};
}

Failure dial(asio::io_context& io, tcp::socket& socket, const Url& u, Deadline deadline,
             const std::string& timeoutText) {
    const std::string where = "dial tcp " + hostHeader(u);
    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    error_code ec;
    bool done = false;
    resolver.async_resolve(u.host, u.port, [&](error_code e, tcp::resolver::results_type r) {
        ec = e;
        endpoints = std::move(r);
        done = true;
    });
    // At the deadline, cancelling the resolver completes the lookup with an error.
    if (!runUntil(io, done, deadline, [&] { resolver.cancel(); }))
        return Error(where + ": " + timeoutText);
    if (ec) return Error(where + ": lookup " + u.host + ": " + ec.message());
    done = false;
    asio::async_connect(socket, endpoints, [&](error_code e, const tcp::endpoint&) {
        ec = e;
        done = true;
    });
    // Closing the socket cancels a pending connect.
    if (!runUntil(io, done, deadline, [&] { socket.close(ec); }))
        return Error(where + ": " + timeoutText);
    if (ec) return Error(where + ": connect: " + ec.message());
    // The error from setting no_delay is written into ec but not reported; the connection is still
    // returned.
    socket.set_option(tcp::no_delay(true), ec);
    return {};
}

Failure secure(asio::io_context& io, ssl::stream<tcp::socket>& stream, const Url& u,
               Deadline deadline, const std::string& timeoutText) {
    // SNI lets the server pick its certificate for u.host. OpenSSL returns 0 on failure.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str()))
        return Error("tls: cannot set the server name " + quote(u.host));
    stream.set_verify_mode(ssl::verify_peer);
    // The peer's certificate must match u.host as well as chain to a trusted CA.
    stream.set_verify_callback(ssl::host_name_verification(u.host));
    error_code ec;
    bool done = false;
    stream.async_handshake(ssl::stream_base::client, [&](error_code e) {
        ec = e;
        done = true;
    });
    error_code ignored;
    // Closing the underlying TCP socket makes the pending handshake complete.
    if (!runUntil(io, done, deadline, [&] { stream.next_layer().close(ignored); }))
        return Error("tls handshake: " + timeoutText);
    if (ec) return Error("tls handshake: " + ec.message());
    return {};
}

std::shared_ptr<ssl::context> systemTlsContext() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // Loads OpenSSL's default CA locations, so peer verification uses the system's trust store.
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

}  // namespace helmor::client::net
