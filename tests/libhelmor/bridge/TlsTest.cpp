// https and wss: the client verifies the bridge's certificate against the CA
// store (SSL_CERT_FILE stands in for the system store here) and its host name.
// The bridge is a small in-process TLS server with a certificate made per test.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "client/Client.h"

namespace bridgetest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Holds the PEM text of a certificate and of its private key, which TlsBridge loads and
// TlsTest::trust writes out as the only trusted CA.
struct Credentials {
    std::string certPem, keyPem;
};

// A self-signed certificate for the given subject alternative names.
Credentials makeCertificate(const std::string& altNames) {
    // A fresh P-256 key per call, so two certificates made with the same names still differ and
    // neither one verifies the other.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 makes an X.509 v3 certificate, which extensions
    // such as subjectAltName need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from one hour ago to 24 hours ahead, so small clock differences cannot make the
    // certificate look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("desksim test bridge"), -1,
                               -1, 0);
    // Issuer equals subject: the certificate is self-signed and serves as its own CA when trusted.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Passing x as both issuer and subject lets the extension code resolve references against the
    // certificate itself.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altNames.c_str());
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x, key, EVP_sha256());
    // Runs a PEM writer into a memory BIO and copies out the bytes it holds.
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    };
    // Both PEM texts are copied into std::string before x and key are freed below.
    Credentials c{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), pem([&](BIO* b) {
                      PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                  })};
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

// Answers every request with one device and every upgrade with a hello.
class TlsBridge {
public:
    // io_ is declared before ctx_ and acceptor_, so it is already constructed when acceptor_ is
    // bound to it here.
    explicit TlsBridge(const Credentials& c) : ctx_(ssl::context::tls_server), acceptor_(io_) {
        ctx_.use_certificate(asio::buffer(c.certPem), ssl::context::pem);
        ctx_.use_private_key(asio::buffer(c.keyPem), ssl::context::pem);
        // Port 0 lets the system pick a free port, read back into port_ for the client's URL.
        const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(at.protocol());
        acceptor_.bind(at);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The first accept is queued before the thread starts, so io_.run() has work and does not
        // return at once.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping io_ ends run() on the server thread; join waits for it before the members it uses
    // are destroyed.
    ~TlsBridge() {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    // Re-arms itself after each connection; an error, such as the one at io_.stop(), ends the
    // chain.
    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            serve(std::move(socket));
            accept();
        });
    }
    // One connection at a time, synchronously, on the server's thread.
    void serve(tcp::socket socket) {
        beast::error_code ec;
        ssl::stream<tcp::socket> stream(std::move(socket), ctx_);
        // A client that rejects the certificate aborts the handshake here, and the connection is
        // dropped without an answer.
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(stream, buffer, req, ec);
        if (ec) return;
        const std::string device =
            R"({"id":"d1","address":"EE:00:00:00:00:01","state":"connected"})";
        // A WebSocket upgrade gets one hello message naming the device and a normal close; any
        // other request gets the device as JSON.
        if (beast::websocket::is_upgrade(req)) {
            beast::websocket::stream<ssl::stream<tcp::socket>&> ws(stream);
            ws.accept(req, ec);
            if (!ec) ws.write(asio::buffer(R"({"type":"hello","device":)" + device + "}\n"), ec);
            if (!ec) ws.close(beast::websocket::close_code::normal, ec);
            return;
        }
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = device;
        // keep_alive false plus shutdown after the write end the connection after one answer.
        res.keep_alive(false);
        res.prepare_payload();
        http::write(stream, res, ec);
        stream.shutdown(ec);
    }

    asio::io_context io_;
    ssl::context ctx_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
};

// Each case points the client's CA lookup at a file of its own making, so results never depend on
// the machine's real store.
class TlsTest : public ::testing::Test {
protected:
    // Makes the given PEM the only trusted certificate for clients made afterwards.
    void trust(const std::string& pem) {
        // One file name per process; each call to trust overwrites it, and TearDown removes it
        // once.
        caFile_ = ::testing::TempDir() + "tls-test-ca-" + std::to_string(::getpid()) + ".pem";
        std::ofstream(caFile_) << pem;
        ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
        ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
    }
    // Clears the variables so later tests in the process use the default store again.
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        if (!caFile_.empty()) std::remove(caFile_.c_str());
    }

    std::string caFile_;
};

TEST_F(TlsTest, VerifiesCertificateAndHostName) {
    // Valid for both the name and the address the cases connect to.
    const Credentials good = makeCertificate("DNS:localhost,IP:127.0.0.1");
    // Trusted when served, but names only a host the client never uses, so only the host name
    // check can fail.
    const Credentials otherName = makeCertificate("DNS:other.example");
    // Same names as good but another key: its PEM as the trust anchor cannot verify good's
    // signature.
    const Credentials stranger = makeCertificate("DNS:localhost,IP:127.0.0.1");
    struct Case {
        const char* name;
        const Credentials& served;
        const Credentials& trusted;
        const char* host;
        bool ok;
    };
    // Each case: certificate served, certificate trusted, host in the URL, and whether Device and
    // Stream must succeed.
    const Case cases[] = {
        {"trusted, by address", good, good, "127.0.0.1", true},
        {"trusted, by name", good, good, "localhost", true},
        {"host name not in the certificate", otherName, otherName, "localhost", false},
        {"certificate not trusted", good, stranger, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bridge per case, so each case serves its own certificate on its own port.
        TlsBridge bridge(c.served);
        // Called before the client is made, since trust applies only to clients made afterwards.
        trust(c.trusted.certPem);
        const std::string base =
            std::string("https://") + c.host + ":" + std::to_string(bridge.port());
        auto client = helmor::client::New(base, "k");
        ASSERT_TRUE(client.ok()) << client.error.text();
        // Device covers the https path and Stream the wss path; both must give the same verdict.
        auto d = client.value.Device(helmor::Clock::now() + 5s, "d1");
        auto s = client.value.Stream(helmor::Clock::now() + 5s, "d1", nullptr);
        if (c.ok) {
            EXPECT_TRUE(d.ok()) << d.failure.text();
            EXPECT_EQ(d.value.address, "EE:00:00:00:00:01");
            ASSERT_TRUE(s.ok()) << s.failure.text();
            EXPECT_EQ(s.value->device().id, "d1");
        } else {
            // The same message is expected for an untrusted issuer and for a host name mismatch.
            EXPECT_NE(d.failure.text().find("tls handshake: certificate verify failed"),
                      std::string::npos)
                << d.failure.text();
            EXPECT_NE(s.failure.text().find("tls handshake: certificate verify failed"),
                      std::string::npos)
                << s.failure.text();
        }
    }
}

}  // namespace
}  // namespace bridgetest
