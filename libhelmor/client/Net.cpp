#include "client/Net.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>

namespace helmor::client::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr const char* kDeadlineText = "context deadline exceeded";

// Runs io until done is set or the deadline passes; at the deadline abort()
// cancels the operation, which then completes, and the answer is false.
bool runUntil(asio::io_context& io, const bool& done, Deadline deadline,
              const std::function<void()>& abort) {
    io.restart();
    while (!done && io.run_one_until(deadline) > 0) {
    }
    if (done) return true;
    abort();
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    return false;
}

std::string hostHeader(const Url& u) {
    std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    const bool defaultPort = (u.tls() && u.port == "443") || (!u.tls() && u.port == "80");
    return defaultPort ? host : host + ":" + u.port;
}

// Resolves and connects the socket; failures read "dial tcp <host:port>: <why>".
Failure dial(asio::io_context& io, tcp::socket& socket, const Url& u, Deadline deadline,
             const std::string& timeoutText) {
    const std::string where = "dial tcp " + hostHeader(u);
    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    beast::error_code ec;
    bool done = false;
    resolver.async_resolve(u.host, u.port, [&](beast::error_code e, tcp::resolver::results_type r) {
        ec = e;
        endpoints = std::move(r);
        done = true;
    });
    if (!runUntil(io, done, deadline, [&] { resolver.cancel(); }))
        return Error(where + ": " + timeoutText);
    if (ec) return Error(where + ": lookup " + u.host + ": " + ec.message());
    done = false;
    asio::async_connect(socket, endpoints, [&](beast::error_code e, const tcp::endpoint&) {
        ec = e;
        done = true;
    });
    if (!runUntil(io, done, deadline, [&] { socket.close(ec); }))
        return Error(where + ": " + timeoutText);
    if (ec) return Error(where + ": connect: " + ec.message());
    socket.set_option(tcp::no_delay(true), ec);
    return {};
}

// The TLS handshake with SNI and host-name verification.
Failure secure(asio::io_context& io, ssl::stream<tcp::socket>& stream, const Url& u,
               Deadline deadline, const std::string& timeoutText) {
    if (!SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str()))
        return Error("tls: cannot set the server name " + quote(u.host));
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(u.host));
    beast::error_code ec;
    bool done = false;
    stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    beast::error_code ignored;
    if (!runUntil(io, done, deadline, [&] { stream.next_layer().close(ignored); }))
        return Error("tls handshake: " + timeoutText);
    if (ec) return Error("tls handshake: " + ec.message());
    return {};
}

// The first limit bytes of the body (all of a shorter one); the rest stays unread.
template <class Stream>
Result<std::string> readBodyPrefix(asio::io_context& io, Stream& stream, beast::flat_buffer& buffer,
                                   http::response_parser<http::string_body>& parser,
                                   std::size_t limit, Deadline deadline,
                                   const std::string& timeoutText,
                                   const std::function<void()>& abort) {
    // Limited here rather than by the parser, which would keep nothing of a longer body.
    parser.body_limit(boost::none);
    while (!parser.is_done() && parser.get().body().size() < limit) {
        beast::error_code ec;
        bool done = false;
        http::async_read_some(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!runUntil(io, done, deadline, abort)) return Error(timeoutText);
        if (ec) return Error("read: " + ec.message());
    }
    std::string body = std::move(parser.get().body());
    if (body.size() > limit) body.resize(limit);
    return body;
}

template <class Stream>
Outcome<Response> talk(asio::io_context& io, Stream& stream, const Exchange& x, const Url& u,
                       Deadline deadline, const std::string& timeoutText) {
    http::request<http::string_body> req{http::string_to_verb(x.method), u.target, 11};
    req.set(http::field::host, hostHeader(u));
    req.set(http::field::user_agent, "libhelmor");
    for (const auto& [name, value] : x.headers) req.set(name, value);
    if (x.body) req.body() = *x.body;
    req.prepare_payload();

    beast::error_code ec;
    bool done = false;
    auto abort = [&] {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).close(ignored);
    };
    http::async_write(stream, req, [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!runUntil(io, done, deadline, abort)) return Error(timeoutText);
    if (ec) return Error("write: " + ec.message());

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(8 * 1024 * 1024);
    done = false;
    http::async_read_header(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!runUntil(io, done, deadline, abort)) return Error(timeoutText);
    if (ec) return Error("read: " + ec.message());
    const unsigned status = parser.get().result_int();
    Response r;
    r.status = status;
    if (status >= 300) {
        auto body = readBodyPrefix(io, stream, buffer, parser, x.errorBodyLimit, deadline,
                                   timeoutText, abort);
        if (!body.ok()) return body.error;
        r.body = std::move(body.value);
        abort();
        return r;
    }
    done = false;
    http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!runUntil(io, done, deadline, abort)) return Error(timeoutText);
    if (ec) return Error("read: " + ec.message());
    r.body = parser.release().body();
    abort();
    return r;
}

// A value with a line break or NUL would end the header early and smuggle the
// rest into the request.
Failure checkHeaders(const Headers& headers) {
    for (const auto& [name, value] : headers)
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return Error("invalid header field value for " + quote(name));
    return {};
}

Deadline earlier(Deadline a, Deadline b) {
    return a < b ? a : b;
}

}  // namespace

Result<Url> parseUrl(const std::string& text) {
    auto fail = [&](const std::string& why) { return Error("parse " + quote(text) + ": " + why); };
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
    const auto colon = text.find(':');
    if (colon == 0) return fail("missing protocol scheme");
    Url u;
    if (colon == std::string::npos || text.find('/') < colon) {
        u.target = text;
        return u;  // a relative reference without a scheme
    }
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool ok =
            std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return fail("first path segment in URL cannot contain colon");
        u.scheme += static_cast<char>(std::tolower(c));
    }
    std::string rest = text.substr(colon + 1);
    if (rest.rfind("//", 0) != 0) {
        u.target = rest;
        return u;  // an opaque URL: the scheme check rejects it
    }
    rest = rest.substr(2);
    const auto slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (u.target[0] != '/') u.target = "/" + u.target;
    if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
    if (auto at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return fail("missing ']' in host");
        u.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':')
            return fail("invalid port " + quote(after) + " after host");
        if (!after.empty()) port = after.substr(1);
    } else {
        const auto c = authority.rfind(':');
        u.host = authority.substr(0, c);
        if (c != std::string::npos) port = authority.substr(c + 1);
    }
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return fail("invalid port " + quote(":" + port) + " after host");
    if (!port.empty() && std::stoul(port.substr(0, 6)) > 65535)
        return fail("invalid port " + quote(":" + port) + " after host");
    u.port = !port.empty() ? port : (u.tls() ? "443" : "80");
    return u;
}

std::shared_ptr<ssl::context> systemTlsContext() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

std::string reasonPhrase(unsigned status) {
    const auto text = http::obsolete_reason(static_cast<http::status>(status));
    if (text == "<unknown-status>") return "";
    return std::string(text);
}

Outcome<Response> roundTrip(const Exchange& x, ssl::context* tls) {
    const std::string context = x.method + " " + x.url;
    auto parsed = parseUrl(x.url);
    if (!parsed.ok()) return Failure(parsed.error).wrap(x.method);
    const Url& u = parsed.value;
    if (u.host.empty()) return Error(context + ": no Host in request URL");
    if (auto f = checkHeaders(x.headers)) return f.wrap(context);
    const auto limitEnd = Clock::now() + x.limit;
    const Deadline deadline = earlier(x.deadline, limitEnd);
    const std::string timeoutText =
        x.deadline <= limitEnd ? kDeadlineText : "request timed out after " + durationText(x.limit);
    asio::io_context io;
    Outcome<Response> out;
    if (u.tls()) {
        if (!tls) return Error(context + ": no TLS context");
        ssl::stream<tcp::socket> stream(io, *tls);
        if (auto f = dial(io, stream.next_layer(), u, deadline, timeoutText))
            return f.wrap(context);
        if (auto f = secure(io, stream, u, deadline, timeoutText)) return f.wrap(context);
        out = talk(io, stream, x, u, deadline, timeoutText);
    } else {
        tcp::socket socket(io);
        if (auto f = dial(io, socket, u, deadline, timeoutText)) return f.wrap(context);
        out = talk(io, socket, x, u, deadline, timeoutText);
    }
    if (!out.ok()) return out.failure.wrap(context);
    return out;
}

namespace {

template <class Next>
class WebSocketOver : public WebSocket {
public:
    template <class... Args>
    explicit WebSocketOver(asio::io_context& io, Args&&... args)
        : io_(io), ws_(io, std::forward<Args>(args)...) {}

    websocket::stream<Next>& ws() { return ws_; }

    void asyncRead(beast::flat_buffer& buffer, Done done) override {
        ws_.async_read(buffer, std::move(done));
    }
    void asyncWriteText(const std::string& text, Done done) override {
        ws_.text(true);
        ws_.async_write(asio::buffer(text), std::move(done));
    }
    void asyncClose(websocket::close_code code,
                    std::function<void(beast::error_code)> done) override {
        ws_.async_close(websocket::close_reason(code), std::move(done));
    }
    websocket::close_reason closeReason() const override { return ws_.reason(); }
    void abort() override {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }
    Outcome<std::string> readOne(Deadline deadline) override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        bool done = false;
        ws_.async_read(buffer, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!runUntil(io_, done, deadline, [this] { abort(); })) return Error(kDeadlineText);
        if (ec) return Error(ec.message());
        return beast::buffers_to_string(buffer.data());
    }

    // The upgrade request and its answer.
    Failure handshake(const Url& u, const Headers& headers, Deadline deadline) {
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            req.set(http::field::user_agent, "libhelmor");
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        websocket::response_type res;
        beast::error_code ec;
        bool done = false;
        ws_.async_handshake(res, hostHeader(u), u.target, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        if (!runUntil(io_, done, deadline, [this] { abort(); })) return Error(kDeadlineText);
        if (ec && res.result_int() > 299)
            return Failure::bridge(static_cast<int>(res.result_int()),
                                   reasonPhrase(res.result_int()), ec.message());
        if (ec) return Error("websocket handshake: " + ec.message());
        return {};
    }

private:
    asio::io_context& io_;
    websocket::stream<Next> ws_;
};

}  // namespace

Outcome<std::unique_ptr<WebSocket>> dialWebSocket(asio::io_context& io, const Url& u,
                                                  const Headers& headers, std::size_t messageMax,
                                                  Deadline deadline, ssl::context* tls) {
    const std::string context = "dial " + u.scheme + "://" + hostHeader(u) + u.target;
    if (auto f = checkHeaders(headers)) return f.wrap(context);
    auto setUp = [&](auto& socket) -> Failure {
        socket->ws().read_message_max(messageMax);
        // The caller's deadline alone limits the opening handshake; the limit
        // set afterwards bounds the closing one.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = websocket::stream_base::none();
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        socket->ws().set_option(timeouts);
        Failure f = socket->handshake(u, headers, deadline);
        timeouts.handshake_timeout = std::chrono::seconds(5);
        socket->ws().set_option(timeouts);
        return f.status() ? f : f.wrap(context);
    };
    if (u.tls()) {
        if (!tls) return Error(context + ": no TLS context");
        auto socket = std::make_unique<WebSocketOver<ssl::stream<tcp::socket>>>(io, *tls);
        auto& stream = socket->ws().next_layer();
        if (auto f = dial(io, stream.next_layer(), u, deadline, kDeadlineText))
            return f.wrap(context);
        if (auto f = secure(io, stream, u, deadline, kDeadlineText)) return f.wrap(context);
        if (auto f = setUp(socket)) return f;
        return std::unique_ptr<WebSocket>(std::move(socket));
    }
    auto socket = std::make_unique<WebSocketOver<tcp::socket>>(io);
    if (auto f = dial(io, socket->ws().next_layer(), u, deadline, kDeadlineText))
        return f.wrap(context);
    if (auto f = setUp(socket)) return f;
    return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace helmor::client::net
