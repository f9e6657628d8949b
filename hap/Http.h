#pragma once
// HTTP/1.1 requests inside a HomeKit connection, parsed with llhttp, and the
// responses and event messages the accessory writes back.

#include "hap/Tlv8.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hap::detail {

struct Request {
    std::string method;
    std::string target;  // path and query
    std::string contentType;
    Bytes body;
};

class RequestParser {
public:
    RequestParser();
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // Appends every request completed by the data; false once the stream is not
    // well-formed HTTP or exceeds the limits (then the connection must end).
    bool feed(std::string_view data, std::vector<Request>& completed);

    struct State;

private:
    std::unique_ptr<State> s_;
};

std::string reasonPhrase(int status);
// "HTTP/1.1" for responses, "EVENT/1.0" for notifications.
Bytes response(int status, std::string_view contentType, std::string_view body,
               std::string_view protocol = "HTTP/1.1");

}  // namespace hap::detail
