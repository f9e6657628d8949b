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

    enum class Result { NeedMore, Complete, Malformed };
    // Reads `data` up to the end of the next complete request and drops what it
    // read from the front of `data`. It stops at each request so that handling
    // it may change how the following bytes are read (pair-verify switches the
    // connection to encryption). Malformed: the stream is not well-formed HTTP
    // or exceeds the limits, and the connection must end.
    Result next(std::string_view& data, Request& completed);
    // True while part of a request has been read.
    bool midRequest() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

std::string_view reasonPhrase(int status);
// "HTTP/1.1" for responses, "EVENT/1.0" for notifications.
Bytes response(int status, std::string_view contentType, std::string_view body,
               std::string_view protocol = "HTTP/1.1");

}  // namespace hap::detail
