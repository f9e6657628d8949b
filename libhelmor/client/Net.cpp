/*
 * Splits an absolute URL with an authority into a lower-case scheme, a host, a port and a request
 * target, and fills in port 443 or 80 from the scheme. A text without a scheme, or without "//"
 * after it, comes back with only the target set, so the caller's scheme check rejects it. It also
 * maps an HTTP status to Beast's standard reason phrase.
 */
#include "client/Net.h"

#include <boost/beast/http/status.hpp>
#include <cctype>

namespace helmor::client::net {

namespace http = boost::beast::http;

Result<Url> parseUrl(const std::string& text) {
    auto fail = [&](const std::string& why) { return Error("parse " + quote(text) + ": " + why); };
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
    const auto colon = text.find(':');
    if (colon == 0) return fail("missing protocol scheme");
    Url u;
    // With no colon, or with a '/' before the first colon as in "a/b:c", the text is a relative
    // reference and is kept whole as the target.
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
    // Only the part after the last '@' holds the host and port, so any user information is
    // dropped.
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
    // Only the first six digits are converted, which keeps stoul within its range when the port is
    // a very long run of digits.
    if (!port.empty() && std::stoul(port.substr(0, 6)) > 65535)
        return fail("invalid port " + quote(":" + port) + " after host");
    u.port = !port.empty() ? port : (u.tls() ? "443" : "80");
    return u;
}

std::string reasonPhrase(unsigned status) {
    const auto text = http::obsolete_reason(static_cast<http::status>(status));
    // Beast answers an unknown status with this placeholder, which becomes an empty phrase here.
    if (text == "<unknown-status>") return "";
    return std::string(text);
}

}  // namespace helmor::client::net
