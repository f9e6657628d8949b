/*
 * Parses HTTP requests from a byte stream with llhttp and writes responses. llhttp calls the
 * lambdas set up in the constructor. They reach the shared State through the parser's data pointer
 * and fill one Request. next() pauses the parser after each complete message, so the caller
 * handles it before any further bytes are read. Size limits are enforced inside the callbacks, and
 * llhttp reports a callback's failure as an error.
 */
#include "hap/Http.h"

#include <llhttp.h>

#include <strings.h>

#include <charconv>

namespace hap::detail {
namespace {

// Byte limits for the target, for the sum of all header names and values, and for the body. Going
// past one fails the callback, and next() then reports Malformed.
constexpr std::size_t kMaxTarget = 2048;
constexpr std::size_t kMaxHeaders = 8192;
constexpr std::size_t kMaxBody = 64 * 1024;

}  // namespace

struct RequestParser::State {
    llhttp_t parser;
    llhttp_settings_t settings;
    Request current;
    // field and value gather a header's pieces, which llhttp may deliver over several calls, until
    // the next name begins or the headers end.
    std::string field;
    std::string value;
    std::size_t headerBytes = 0;
    bool inMessage = false;
    // Points at next()'s output only while llhttp_execute runs, which is the only time the
    // callbacks fire.
    Request* out = nullptr;

    static State& of(llhttp_t* p) { return *static_cast<State*>(p->data); }

    void endHeader() {
        // Only Content-Type is kept, matched without regard to case; every other header is
        // dropped.
        if (!field.empty() && strcasecmp(field.c_str(), "content-type") == 0)
            current.contentType = value;
        field.clear();
        value.clear();
    }
};

RequestParser::RequestParser() : s_(std::make_unique<State>()) {
    auto& st = s_->settings;
    llhttp_settings_init(&st);
    st.on_message_begin = [](llhttp_t* p) {
        auto& s = State::of(p);
        s.current = {};
        s.field.clear();
        s.value.clear();
        s.headerBytes = 0;
        s.inMessage = true;
        return 0;
    };
    st.on_url = [](llhttp_t* p, const char* at, std::size_t n) {
        auto& s = State::of(p);
        if (s.current.target.size() + n > kMaxTarget) return -1;
        s.current.target.append(at, n);
        return 0;
    };
    st.on_header_field = [](llhttp_t* p, const char* at, std::size_t n) {
        auto& s = State::of(p);
        if (!s.value.empty()) s.endHeader();
        s.headerBytes += n;
        if (s.headerBytes > kMaxHeaders) return -1;
        s.field.append(at, n);
        return 0;
    };
    st.on_header_value = [](llhttp_t* p, const char* at, std::size_t n) {
        auto& s = State::of(p);
        s.headerBytes += n;
        if (s.headerBytes > kMaxHeaders) return -1;
        s.value.append(at, n);
        return 0;
    };
    st.on_headers_complete = [](llhttp_t* p) {
        auto& s = State::of(p);
        s.endHeader();
        s.current.method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(p)));
        return 0;
    };
    st.on_body = [](llhttp_t* p, const char* at, std::size_t n) {
        auto& s = State::of(p);
        if (s.current.body.size() + n > kMaxBody) return -1;
        s.current.body.insert(s.current.body.end(), at, at + n);
        return 0;
    };
    st.on_message_complete = [](llhttp_t* p) {
        auto& s = State::of(p);
        *s.out = std::move(s.current);
        s.current = {};
        s.inMessage = false;
        // Pausing makes llhttp_execute return HPE_PAUSED right after this request, so the bytes of
        // the next one stay unread.
        return static_cast<int>(HPE_PAUSED);
    };
    llhttp_init(&s_->parser, HTTP_REQUEST, &s_->settings);
    // Set after init so that State::of in the callbacks finds this State.
    s_->parser.data = s_.get();
}

RequestParser::~RequestParser() = default;

RequestParser::Result RequestParser::next(std::string_view& data, Request& completed) {
    s_->out = &completed;
    const auto err = llhttp_execute(&s_->parser, data.data(), data.size());
    s_->out = nullptr;
    if (err == HPE_OK) {
        // Every byte has gone into the parser's state, even when a request is only partly read, so
        // nothing is left for the caller.
        data = {};
        return Result::NeedMore;
    }
    if (err != HPE_PAUSED) return Result::Malformed;
    // The error position is where parsing paused; the bytes before it belong to the completed
    // request.
    data.remove_prefix(static_cast<std::size_t>(llhttp_get_error_pos(&s_->parser) - data.data()));
    llhttp_resume(&s_->parser);
    return Result::Complete;
}

bool RequestParser::midRequest() const {
    return s_->inMessage;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 207:
            return "Multi-Status";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 470:
            return "Connection Authorization Required";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
    }
    return "Unknown";
}

Bytes response(int status, std::string_view contentType, std::string_view body,
               std::string_view protocol) {
    // Built in place: a read's answer is small and frequent.
    Bytes out;
    out.reserve(protocol.size() + contentType.size() + body.size() + 96);
    const auto add = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
    const auto number = [&out](std::size_t n) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        out.insert(out.end(), digits, end);
    };
    add(protocol);
    out.push_back(' ');
    number(static_cast<std::size_t>(status));
    out.push_back(' ');
    add(reasonPhrase(status));
    add("\r\n");
    // A 204 gets neither Content-Type nor Content-Length, only the blank line. Every other status
    // always carries a length, which is 0 for an empty body.
    if (status != 204) {
        if (!contentType.empty()) {
            add("Content-Type: ");
            add(contentType);
            add("\r\n");
        }
        add("Content-Length: ");
        number(body.size());
        add("\r\n\r\n");
        add(body);
    } else {
        add("\r\n");
    }
    return out;
}

}  // namespace hap::detail
