// One HTTP/1.1 exchange over plain TCP or TLS.
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include "client/Socket.h"

namespace helmor::client::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The first limit bytes of the body (all of a shorter one); the rest stays unread.
template <class Stream>
Result<std::string> readBodyPrefix(asio::io_context& io, Stream& stream, beast::flat_buffer& buffer,
                                   http::response_parser<http::string_body>& parser,
                                   std::size_t limit, Deadline deadline,
                                   const std::string& timeoutText,
                                   const std::function<void()>& abort) {
    // Limited here rather than by the parser, which would keep nothing of a longer body.
    parser.body_limit(boost::none);
    // Reads chunks until the message ends or at least limit body bytes are held; a chunk may
    // overshoot limit, which is trimmed below.
    while (!parser.is_done() && parser.get().body().size() < limit) {
        beast::error_code ec;
        bool done = false;
        http::async_read_some(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        // runUntil returning false means the deadline passed (abort has been handed to it),
        // reported with the caller's timeout text.
        if (!runUntil(io, done, deadline, abort)) return Error(timeoutText);
        if (ec) return Error("read: " + ec.message());
    }
    std::string body = std::move(parser.get().body());
    if (body.size() > limit) body.resize(limit);
    return body;
}

// Writes the request, reads the header, then reads either a bounded error body or the whole body;
// every wait goes through runUntil with the same deadline.
template <class Stream>
Outcome<Response> talk(asio::io_context& io, Stream& stream, const Exchange& x, const Url& u,
                       Deadline deadline, const std::string& timeoutText) {
    // 11 selects HTTP/1.1.
    http::request<http::string_body> req{http::string_to_verb(x.method), u.target, 11};
    req.set(http::field::host, hostHeader(u));
    req.set(http::field::user_agent, "libhelmor");
    for (const auto& [name, value] : x.headers) req.set(name, value);
    if (x.body) req.body() = *x.body;
    // Sets Content-Length (or chunked encoding) to match the body, including an empty one.
    req.prepare_payload();

    beast::error_code ec;
    bool done = false;
    // Closing the lowest-layer socket cancels pending operations on plain and TLS streams alike;
    // it is also called after each response, as connections are not reused.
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
    // Successful bodies over 8 MiB make the read fail rather than grow without bound.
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
    // For error statuses only the first errorBodyLimit bytes are kept, and the connection is
    // closed with the rest unread.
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

// Returns a on a tie.
Deadline earlier(Deadline a, Deadline b) {
    return a < b ? a : b;
}

}  // namespace

Outcome<Response> roundTrip(const Exchange& x, ssl::context* tls) {
    const std::string context = x.method + " " + x.url;
    auto parsed = parseUrl(x.url);
    if (!parsed.ok()) return Failure(parsed.error).wrap(x.method);
    const Url& u = parsed.value;
    if (u.host.empty()) return Error(context + ": no Host in request URL");
    if (auto f = checkHeaders(x.headers)) return f.wrap(context);
    // The effective deadline is the earlier of the caller's and now + x.limit. The text says which
    // one ended the request: with a 30 s limit and a caller deadline 60 s away, the limit wins and
    // the message reports a timeout after the limit.
    const auto limitEnd = Clock::now() + x.limit;
    const Deadline deadline = earlier(x.deadline, limitEnd);
    const std::string timeoutText =
        x.deadline <= limitEnd ? kDeadlineText : "request timed out after " + durationText(x.limit);
    asio::io_context io;
    Outcome<Response> out;
    // https dials TCP, then runs the TLS handshake, before the exchange; an https URL without a
    // TLS context fails at once.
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
    // Failures are prefixed with the method and URL so the caller can tell which request failed.
    if (!out.ok()) return out.failure.wrap(context);
    return out;
}

}  // namespace helmor::client::net
