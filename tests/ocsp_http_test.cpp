// OCSP over HTTP and the raw URL exchange, against real peers on 127.0.0.1:
// a scripted server of our own, tinyproxy, openssl s_server and (with the
// test PKI) an openssl ocsp responder.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"

using tsrktest::ConfigSandbox;
using tsrktest::drainErrors;
using tsrktest::httpReply;
using tsrktest::ScriptedHttpServer;
using tsrktest::ScriptedReply;
using Kind = tsrktest::ScriptedReply::Kind;

namespace {

using tsrktest::MemBuf;
using tsrktest::ReqPtr;
using tsrktest::RespPtr;

// A request for serial 42 of a made-up issuer: enough to go over the wire.
ReqPtr makeRequest() {
    // OCSP_cert_id_new hashes the name and key and copies the serial, so those three inputs are
    // freed here. The request owns the identifier after add0.
    ReqPtr req(OCSP_REQUEST_new());
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    ASN1_BIT_STRING* key = ASN1_BIT_STRING_new();
    const unsigned char keyBytes[] = "0123456789abcdef";
    ASN1_BIT_STRING_set(key, const_cast<unsigned char*>(keyBytes), 16);
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 42);
    OCSP_CERTID* id = OCSP_cert_id_new(EVP_sha1(), name, key, serial);
    OCSP_request_add0_id(req.get(), id);
    X509_NAME_free(name);
    ASN1_BIT_STRING_free(key);
    ASN1_INTEGER_free(serial);
    return req;
}

// i2d with a null output pointer allocates the buffer, which is copied into a string and freed.
// The DER bytes are exactly the body expected on the wire.
std::string der(OCSP_REQUEST* req) {
    unsigned char* p = nullptr;
    int n = i2d_OCSP_REQUEST(req, &p);
    std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return s;
}

// A DER OCSP response with the status "try later" (no body needed).
std::string tryLaterDer() {
    // A response whose status is not successful needs no basic response, so null is passed for it.
    OCSP_RESPONSE* r = OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr);
    unsigned char* p = nullptr;
    int n = i2d_OCSP_RESPONSE(r, &p);
    std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    OCSP_RESPONSE_free(r);
    return s;
}

// Elapsed time as a fraction of seconds, for the lower and upper bounds on timeouts.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class OcspHttpTest : public ::testing::Test {
protected:
    // The error list, OpenSSL's error queue and the application version are reset, so User-Agent
    // and error checks start from a known state.
    void SetUp() override {
        clearErrors();
        ERR_clear_error();
        setGUIVersion("");
    }
    void TearDown() override {
        setGUIVersion("");
        ERR_clear_error();
    }
    void setTimeout(int seconds) {
        // The timeout goes into the private configuration as decimal text. The ConfigSandbox
        // member keeps that configuration to this test.
        ASSERT_EQ(0, createOrReplacePrivateConfigItem(nullptr, "TESSARK_OCSP_TIMEOUT", std::to_string(seconds).c_str()));
    }
    // Sends req to url; returns the code and keeps the response.
    int send(const std::string& url, const char* proxyHost = nullptr, const char* proxyPort = nullptr,
             unsigned long ip = 0) {
        // resp_ takes whatever the call produced, null included, so each send frees the previous
        // response and no stale one survives a failure.
        OCSP_RESPONSE* r = nullptr;
        int rc = sendOCSPRequest(&r, req_.get(), url.c_str(), proxyHost, proxyPort, ip);
        resp_.reset(r);
        return rc;
    }

    ConfigSandbox sandbox_;
    ReqPtr req_ = makeRequest();
    RespPtr resp_;
};

// ---- the request on the wire ----

TEST_F(OcspHttpTest, RequestHeadIsByteExact) {
    struct Case {
        unsigned long ip;
        const char* gui;
        const char* fromLine;
    } cases[] = {
        {0, "", ""},
        {0x0A000001UL, "", "From: 10.0.0.1\r\n"},
        {0xC0A80AFEUL, "4.2.1 demo", "From: 192.168.10.254\r\n"},
        // Only the low 32 bits are an IPv4 address.
        {0x1000000000UL, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fromLine);
        // A fresh server for each case makes requests().at(0) the request of this case only.
        ScriptedHttpServer server(ScriptedReply::send(httpReply(200, "OK", tryLaterDer())));
        setGUIVersion(c.gui);
        ASSERT_EQ(0, send(server.url("/ocsp/check?x=1"), nullptr, nullptr, c.ip));
        ASSERT_TRUE(resp_);
        EXPECT_EQ(OCSP_RESPONSE_STATUS_TRYLATER, OCSP_response_status(resp_.get()));
        ASSERT_TRUE(server.waitForRequests(1, 5000));
        std::string body = der(req_.get());
        // The expected head is a POST line with HTTP/1.0, a fixed Content-Type, a User-Agent
        // ending in the application version, the optional From line and a Content-Length equal to
        // the DER size. A blank line and the body follow.
        std::string expected = std::string("POST /ocsp/check?x=1 HTTP/1.0\r\n") +
                               "Content-Type: application/ocsp-request\r\n" + "User-Agent: LIB CTessark/2.6.0.17 APP " +
                               c.gui + "\r\n" + c.fromLine + "Content-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body;
        EXPECT_EQ(expected, server.requests().at(0));
    }
}

// An https URL: the same request inside TLS.
TEST_F(OcspHttpTest, OverTlsTheRequestIsTheSame) {
    // overTls makes the server speak TLS, and the decrypted request must match the plain form byte
    // for byte.
    ScriptedHttpServer server(ScriptedReply::send(httpReply(200, "OK", tryLaterDer())).overTls());
    setGUIVersion("tls");
    ASSERT_EQ(0, send(server.url("/secure"), nullptr, nullptr, 0x0A000001UL));
    ASSERT_TRUE(resp_);
    EXPECT_EQ(OCSP_RESPONSE_STATUS_TRYLATER, OCSP_response_status(resp_.get()));
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    std::string body = der(req_.get());
    EXPECT_EQ("POST /secure HTTP/1.0\r\nContent-Type: application/ocsp-request\r\n"
              "User-Agent: LIB CTessark/2.6.0.17 APP tls\r\nFrom: 10.0.0.1\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body,
              server.requests().at(0));
}

TEST_F(OcspHttpTest, OverTlsMisbehavingPeers) {
    // A one-second timeout bounds every wait in this test. The five-second limits only catch a
    // timeout that was not applied.
    setTimeout(1);
    {
        ScriptedHttpServer server(ScriptedReply::send("HTTP/1.0 500 Oops\r\n\r\n").overTls());
        // An HTTP error status inside TLS gives 106, as it does in plain text.
        EXPECT_EQ(106, send(server.url()));
    }
    {
        // A TLS peer that accepts the connection but never answers gives 95 within the timeout.
        ScriptedHttpServer server(ScriptedReply::of(Kind::Silent).overTls());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(95, send(server.url()));
        EXPECT_LT(secondsSince(start), 5.0);
    }
    {
        // A plain peer that never answers the TLS handshake: no connection.
        ScriptedHttpServer plain(ScriptedReply::of(Kind::Silent));
        auto start = std::chrono::steady_clock::now();
        // The handshake waits the full timeout, about one second, before failing with 96.
        EXPECT_EQ(96, send("https://127.0.0.1:" + std::to_string(plain.port()) + "/"));
        double took = secondsSince(start);
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 5.0);
    }
    {
        // A plain HTTP answer to the TLS handshake: no connection either.
        ScriptedHttpServer plain(ScriptedReply::send(httpReply(200, "OK", tryLaterDer()), /*readRequest=*/false));
        EXPECT_EQ(96, send("https://127.0.0.1:" + std::to_string(plain.port()) + "/"));
    }
}

TEST_F(OcspHttpTest, UrlWithoutPathPostsToRoot) {
    ScriptedHttpServer server(ScriptedReply::send(httpReply(200, "OK", tryLaterDer())));
    std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(0, send(url));
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    // rfind with position 0 only matches at the start, so this checks that the request line begins
    // with "POST /".
    EXPECT_EQ(0u, server.requests().at(0).rfind("POST / HTTP/1.0\r\n", 0));
}

TEST_F(OcspHttpTest, ApplicationVersionCannotAddHeaderLines) {
    ScriptedHttpServer server(ScriptedReply::send(httpReply(200, "OK", tryLaterDer())));
    // Carriage returns and line feeds are dropped from the application version. The injected text
    // therefore stays inside the User-Agent line and never starts a header of its own.
    setGUIVersion("1.0\r\nX-Injected: yes");
    ASSERT_EQ(0, send(server.url()));
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    std::string got = server.requests().at(0);
    EXPECT_NE(std::string::npos, got.find("\r\nUser-Agent: LIB CTessark/2.6.0.17 APP 1.0X-Injected: yes\r\n"));
    EXPECT_EQ(std::string::npos, got.find("\r\nX-Injected"));
}

// Through a proxy the request line carries the whole URL, in plain text
// even for an https URL; the proxy host may also carry the port.
TEST_F(OcspHttpTest, ProxyGetsWholeUrlWithoutTls) {
    // One scripted server plays the proxy for all cases and gets one request per case. n counts
    // them so each wait and lookup targets the newest request.
    ScriptedHttpServer proxy(ScriptedReply::send(httpReply(200, "OK", tryLaterDer())));
    std::string port = std::to_string(proxy.port());
    std::string hostWithPort = "127.0.0.1:" + port;
    struct Case {
        const char* url;
        const char* host;
        const char* port;
    } cases[] = {
        {"https://ocsp.example.invalid/responder", "127.0.0.1", port.c_str()},
        {"http://ocsp.example.invalid:8080/", hostWithPort.c_str(), ""},
        {"http://ocsp.example.invalid/a", hostWithPort.c_str(), nullptr},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_EQ(0, send(c.url, c.host, c.port));
        ASSERT_TRUE(proxy.waitForRequests(++n, 5000));
        std::string got = proxy.requests().at(n - 1);
        // The request line carries the URL exactly as given, scheme and port included, and the
        // proxy's port may come from the host text when the port argument is empty or null.
        EXPECT_EQ(0u, got.rfind(std::string("POST ") + c.url + " HTTP/1.0\r\nContent-Type: application/ocsp-request\r\n", 0))
            << got.substr(0, 80);
    }
}

TEST_F(OcspHttpTest, ThroughTinyproxy) {
    tsrktest::TinyProxy proxy;
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    ScriptedHttpServer server(ScriptedReply::send(httpReply(200, "OK", tryLaterDer())));
    ASSERT_EQ(0, send(server.url("/via/proxy"), proxy.host().c_str(), proxy.portText().c_str(), 0x0A000001UL));
    ASSERT_TRUE(resp_);
    EXPECT_EQ(OCSP_RESPONSE_STATUS_TRYLATER, OCSP_response_status(resp_.get()));
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    std::string got = server.requests().at(0);
    // The proxy forwards the path and the body unchanged.
    EXPECT_EQ(0u, got.rfind("POST /via/proxy HTTP/1.", 0)) << got;
    std::string body = der(req_.get());
    EXPECT_EQ(body, got.substr(got.size() - body.size()));
}

// ---- replies and peers that do not give a response ----

TEST_F(OcspHttpTest, MisbehavingRepliesGiveNoResponse) {
    // One byte more than the reply size limit, so the body alone exceeds it.
    std::string bigBody(TSRK_OCSP_MAX_REPLY + 1, 'x');
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::vector<int> codes;  // acceptable results
    } cases[] = {
        {"status 500", ScriptedReply::send("HTTP/1.0 500 Internal Server Error\r\n\r\n"), {106}},
        {"status 404 with DER body", ScriptedReply::send(httpReply(404, "Not Found", tryLaterDer())), {106}},
        {"no blank line after the headers",
         ScriptedReply::send("HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\n"), {106}},
        {"body is not DER", ScriptedReply::send(httpReply(200, "OK", "this is not DER")), {106}},
        {"empty body", ScriptedReply::send(httpReply(200, "OK", "")), {106}},
        {"no status code", ScriptedReply::send("HTTP/1.0\r\n\r\n"), {106}},
        {"code not numeric", ScriptedReply::send("HTTP/1.0 2OO OK\r\n\r\n"), {106}},
        {"empty reply", ScriptedReply::send(""), {106}},
        {"reply over the size limit", ScriptedReply::send(httpReply(200, "OK", bigBody)), {106}},
        // A peer that goes away may do so before the connection counts as
        // made on our side (96) or during the exchange (95, 106).
        {"closes at once", ScriptedReply::of(Kind::CloseAtOnce), {95, 96, 106}},
        {"resets at once", ScriptedReply::of(Kind::ResetAtOnce), {95, 96, 106}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server(c.reply);
        // Each case gets its own server, and the result must be one of the codes listed for that
        // case.
        int rc = send(server.url());
        EXPECT_NE(c.codes.end(), std::find(c.codes.begin(), c.codes.end(), rc)) << "got " << rc;
        EXPECT_FALSE(resp_);
        // The code is returned, not recorded, and OpenSSL's queue is drained.
        EXPECT_EQ(0, getLastError());
        EXPECT_EQ(0UL, ERR_peek_error());
    }
}

TEST_F(OcspHttpTest, SilentPeerTimesOutWithConnectionError) {
    // The silent peer reads the whole request but never replies, so the read times out with 95
    // after about one second.
    setTimeout(1);
    ScriptedHttpServer server(ScriptedReply::of(Kind::Silent));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(95, send(server.url()));
    double took = secondsSince(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    // It did get the whole request.
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    EXPECT_NE(std::string::npos, server.requests().at(0).find("Content-Length: "));
}

TEST_F(OcspHttpTest, ConnectionThatNeverCompletesTimesOut) {
    setTimeout(1);
    // A listener whose connections never complete makes the connect itself wait out the timeout
    // and fail with 96.
    tsrktest::BlackholeListener hole;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(96, send("http://127.0.0.1:" + std::to_string(hole.port()) + "/"));
    double took = secondsSince(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
}

TEST_F(OcspHttpTest, BadUrlsAndRefusedConnections) {
    // freeLoopbackPort gives a port with no listener, so the connection is refused at once.
    std::string refused = "http://127.0.0.1:" + std::to_string(tsrktest::freeLoopbackPort()) + "/";
    // The URLs below are empty, use another scheme, are malformed, contain a space or CR LF, name
    // a host under .invalid that never resolves, or are refused. Each must give 96 quickly and no
    // response.
    const char* urls[] = {
        "",
        "ftp://127.0.0.1/",
        "http://[::1",
        "http://127.0.0.1/a b",
        "http://127.0.0.1/\r\nX-Injected: yes",
        "http://no-such-host.invalid/",
        refused.c_str(),
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(96, send(url));
        EXPECT_LT(secondsSince(start), 5.0);
        EXPECT_FALSE(resp_);
    }
    // A proxy that is not there.
    std::string port = std::to_string(tsrktest::freeLoopbackPort());
    // A proxy on a port without a listener also gives 96.
    EXPECT_EQ(96, send("http://ocsp.example.invalid/", "127.0.0.1", port.c_str()));
}

// Each null argument gives 97, recorded with an assertion text that names it. The response pointer
// r is never written.
TEST_F(OcspHttpTest, MandatoryArguments) {
    OCSP_RESPONSE* r = nullptr;
    struct Case {
        OCSP_RESPONSE** resp;
        OCSP_REQUEST* req;
        const char* url;
        const char* assertion;
    } cases[] = {
        {nullptr, req_.get(), "http://127.0.0.1/", "((resp))"},
        {&r, nullptr, "http://127.0.0.1/", "((req))"},
        {&r, req_.get(), nullptr, "((url))"},
    };
    for (const Case& c : cases) {
        clearErrors();
        EXPECT_EQ(97, sendOCSPRequest(c.resp, c.req, c.url, nullptr, nullptr, 0));
        ErrorInfo* e = getErrorInfo();
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(97, e->code);
        EXPECT_STREQ(c.assertion, e->assertion);
    }
    EXPECT_EQ(nullptr, r);
}

// ---- the exchange over a stream of the caller's ----

BIO* connectTo(int port) {
    // Opens a blocking plain connection to the loopback port. It returns null when the connection
    // fails, and the caller frees the BIO.
    BIO* b = BIO_new_connect(("127.0.0.1:" + std::to_string(port)).c_str());
    if (b && BIO_do_connect(b) <= 0) {
        BIO_free_all(b);
        return nullptr;
    }
    return b;
}

// OCSP_sendreq_bio_withParams reports failures only through OpenSSL's error queue. For HTTP error
// statuses the last entry's text holds the code and, when present, the reason phrase with its
// trailing space removed.
TEST_F(OcspHttpTest, ExchangeLeavesReasonInOpenSslQueue) {
    struct Case {
        const char* reply;
        int lib;
        int reason;
        const char* data;  // expected error data, or null
    } cases[] = {
        {"HTTP/1.0 500 Internal Server Error \r\n\r\n", ERR_LIB_OCSP, 114, "Code=500,Reason=Internal Server Error"},
        {"HTTP/1.1 503\r\n\r\n", ERR_LIB_OCSP, 114, "Code=503"},
        {"HTTP/1.0 200", ERR_LIB_OCSP, 115, nullptr},
        {"HTTP/1.0 20x OK\r\n\r\n", ERR_LIB_OCSP, 115, nullptr},
        {"HTTP/1.0 200 OK\r\nServer: x\r\n", ERR_LIB_OCSP, 106, nullptr},
        {"HTTP/1.0 200 OK\r\n\r\n\x30\x03\x0a", ERR_LIB_OCSP, ERR_GET_REASON(ERR_R_NESTED_ASN1_ERROR), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedHttpServer server(ScriptedReply::send(c.reply));
        BIO* b = connectTo(server.port());
        ASSERT_NE(nullptr, b);
        // The queue is cleared right before the exchange, so the last entry belongs to this case.
        ERR_clear_error();
        EXPECT_EQ(nullptr, OCSP_sendreq_bio_withParams(b, "/", req_.get(), 0));
        const char* data = nullptr;
        int flags = 0;
        unsigned long e = ERR_peek_last_error_data(&data, &flags);
        EXPECT_EQ(c.lib, ERR_GET_LIB(e));
        EXPECT_EQ(c.reason, ERR_GET_REASON(e));
        if (c.data) {
            ASSERT_TRUE(data && (flags & ERR_TXT_STRING));
            EXPECT_STREQ(c.data, data);
        }
        ERR_clear_error();
        BIO_free_all(b);
    }
}

TEST_F(OcspHttpTest, ExchangeAcceptsStatusWithoutReasonAndLooseHeaders) {
    // "0200" is 200, header lines may end in a bare line feed, and the
    // blank line may hold white space only.
    ScriptedHttpServer server(ScriptedReply::send("HTTP/1.0 0200\r\nA: b\n \t\r\n" + tryLaterDer()));
    // A leading zero is accepted in the status code, a bare line feed may end a header line, and a
    // line of spaces and tabs counts as the blank line.
    BIO* b = connectTo(server.port());
    ASSERT_NE(nullptr, b);
    OCSP_RESPONSE* r = OCSP_sendreq_bio_withParams(b, "/x", req_.get(), 0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(OCSP_RESPONSE_STATUS_TRYLATER, OCSP_response_status(r));
    OCSP_RESPONSE_free(r);
    BIO_free_all(b);
}

// The configured timeout applies even on the caller's blocking BIO, and the failure is left as
// BIO's transfer timeout. A null BIO or null arguments return null and leave an error in the
// queue.
TEST_F(OcspHttpTest, ExchangeOnBlockingStreamStillTimesOut) {
    setTimeout(1);
    ScriptedHttpServer server(ScriptedReply::of(Kind::Silent));
    BIO* b = connectTo(server.port());
    ASSERT_NE(nullptr, b);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, OCSP_sendreq_bio_withParams(b, "/", req_.get(), 0));
    EXPECT_LT(secondsSince(start), 5.0);
    unsigned long e = ERR_peek_last_error();
    EXPECT_EQ(ERR_LIB_BIO, ERR_GET_LIB(e));
    EXPECT_EQ(BIO_R_TRANSFER_TIMEOUT, ERR_GET_REASON(e));
    BIO_free_all(b);
    ERR_clear_error();
    EXPECT_EQ(nullptr, OCSP_sendreq_bio_withParams(nullptr, "/", req_.get(), 0));
    EXPECT_EQ(nullptr, OCSP_sendreq_bio_withParams(nullptr, nullptr, nullptr, 0));
    EXPECT_NE(0UL, ERR_peek_error());
}

// ---- raw URL exchange ----

TEST_F(OcspHttpTest, PullUrlSendsAndReceivesBytesUnchanged) {
    // The body holds a NUL and a 0xFF byte, and its length of 12 is given so that the NUL is kept.
    std::string reply = httpReply(200, "OK", std::string("binary\0body\xff", 12), "application/octet-stream");
    ScriptedHttpServer server(ScriptedReply::send(reply));
    // tsrkPullUrl sends the input bytes verbatim. The request line names /pull while the URL names
    // /ignored, and the server must still receive exactly this text.
    std::string request = "POST /pull HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello";
    MemBuf in, out;
    ASSERT_EQ(0, tsrkMemAssignData(&in.b, request.data(), static_cast<long>(request.size())));
    ASSERT_EQ(0, tsrkPullUrl(server.url("/ignored").c_str(), &in.b, &out.b, nullptr, nullptr));
    EXPECT_EQ(reply, out.text());
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    EXPECT_EQ(request, server.requests().at(0));
}

TEST_F(OcspHttpTest, PullUrlTracesItsSteps) {
    // With DEBUG_FILE set and DEBUG_LEVEL 4, each step of tsrkPullUrl writes a line to the file.
    // Each expected line is looked for after the "] " that ends its prefix.
    std::string log = sandbox_.dir().file("trace.log");
    ASSERT_EQ(0, createOrReplacePrivateConfigItem(nullptr, "DEBUG_FILE", log.c_str()));
    ASSERT_EQ(0, createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "4"));
    std::string reply = httpReply(200, "OK", "0123456789", "text/plain");
    ScriptedHttpServer server(ScriptedReply::send(reply));
    std::string request = "GET /t HTTP/1.0\r\n\r\n";
    MemBuf in, out;
    ASSERT_EQ(0, tsrkMemAssignData(&in.b, request.data(), static_cast<long>(request.size())));
    ASSERT_EQ(0, tsrkPullUrl(server.url("/t").c_str(), &in.b, &out.b, nullptr, nullptr));
    // A URL that does not parse gives 96, and this is traced as well.
    EXPECT_EQ(96, tsrkPullUrl("no url at all", nullptr, &out.b, nullptr, nullptr));
    std::string n = std::to_string(request.size());
    std::string trace = tsrktest::readFile(log);
    // The trace gives the URL with the input size, the connected flag, the bytes sent, the bytes
    // received per read and the total received.
    for (std::string line : {"URL: " + server.url("/t") + ", in: " + n + " bytes\n", std::string("Connected: 1\n"),
                             "Sent: " + n + " bytes, got: " + n + "\n",
                             "Received: " + std::to_string(reply.size()) + " bytes\n\n",
                             "Total received: " + std::to_string(reply.size()) + " bytes\n\n",
                             std::string("URL: no url at all, in: 0 bytes\n"), std::string("Failed to parse the URL\n")}) {
        EXPECT_NE(std::string::npos, trace.find("] " + line)) << line << " in\n" << trace;
    }
}

TEST_F(OcspHttpTest, PullUrlWithoutDataOnlyReads) {
    std::string reply = "greetings from a peer that talks first\n";
    // A peer that talks first checks the read-only path: null input and empty input both send
    // nothing and only read until the peer closes.
    ScriptedHttpServer server(ScriptedReply::send(reply, /*readRequest=*/false));
    MemBuf empty, out1, out2;
    ASSERT_EQ(0, tsrkPullUrl(server.url().c_str(), nullptr, &out1.b, nullptr, nullptr));
    EXPECT_EQ(reply, out1.text());
    ASSERT_EQ(0, tsrkPullUrl(server.url().c_str(), &empty.b, &out2.b, nullptr, nullptr));
    EXPECT_EQ(reply, out2.text());
    ASSERT_TRUE(server.waitForRequests(2, 5000));
    EXPECT_EQ("", server.requests().at(0));
    EXPECT_EQ("", server.requests().at(1));
}

TEST_F(OcspHttpTest, PullUrlThroughTinyproxy) {
    tsrktest::TinyProxy proxy;
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    ScriptedHttpServer server(ScriptedReply::send(httpReply(200, "OK", "proxied body", "text/plain")));
    std::string url = server.url("/through");
    // Through a proxy the caller's request must already carry the absolute URL, because
    // tsrkPullUrl passes the bytes on unchanged.
    std::string request = "GET " + url + " HTTP/1.0\r\n\r\n";
    MemBuf in, out;
    ASSERT_EQ(0, tsrkMemAssignData(&in.b, request.data(), static_cast<long>(request.size())));
    ASSERT_EQ(0, tsrkPullUrl(url.c_str(), &in.b, &out.b, proxy.host().c_str(), proxy.portText().c_str()));
    std::string got = out.text();
    EXPECT_EQ(0u, got.rfind("HTTP/1.0 200 OK\r\n", 0)) << got;
    // The last 16 characters are the blank line that ends the head, followed by the 12-byte body.
    EXPECT_EQ("\r\n\r\nproxied body", got.substr(got.size() - 16));
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    EXPECT_EQ(0u, server.requests().at(0).rfind("GET /through HTTP/1.", 0));
}

TEST_F(OcspHttpTest, PullUrlOverTls) {
    // The TLS server answers with a status page whose reply begins with a lowercase "ok" and holds
    // HTML.
    tsrktest::TlsStatusServer tls;
    ASSERT_TRUE(tls.ok()) << tls.error();
    std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
    std::string request = "GET / HTTP/1.0\r\n\r\n";
    MemBuf in, out;
    ASSERT_EQ(0, tsrkMemAssignData(&in.b, request.data(), static_cast<long>(request.size())));
    ASSERT_EQ(0, tsrkPullUrl(url.c_str(), &in.b, &out.b, nullptr, nullptr));
    std::string got = out.text();
    EXPECT_EQ(0u, got.rfind("HTTP/1.0 200 ok\r\n", 0)) << got.substr(0, 100);
    EXPECT_NE(std::string::npos, got.find("</HTML>"));
}

// Unlike sendOCSPRequest, tsrkPullUrl records its failures: a null output or a null URL gives 97,
// an unknown scheme or a refused connection gives 96, and a silent peer gives 95 within the
// timeout. out never receives any bytes.
TEST_F(OcspHttpTest, PullUrlFailures) {
    MemBuf out;
    EXPECT_EQ(97, tsrkPullUrl("http://127.0.0.1/", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(97, tsrkPullUrl(nullptr, nullptr, &out.b, nullptr, nullptr));
    EXPECT_EQ((std::vector<int>{97, 97}), drainErrors());
    EXPECT_EQ(96, tsrkPullUrl("gopher://127.0.0.1/", nullptr, &out.b, nullptr, nullptr));
    EXPECT_EQ(std::vector<int>{96}, drainErrors());
    std::string refused = "http://127.0.0.1:" + std::to_string(tsrktest::freeLoopbackPort()) + "/";
    EXPECT_EQ(96, tsrkPullUrl(refused.c_str(), nullptr, &out.b, nullptr, nullptr));
    EXPECT_EQ(std::vector<int>{96}, drainErrors());

    setTimeout(1);
    {
        ScriptedHttpServer silent(ScriptedReply::of(Kind::Silent));
        MemBuf in;
        ASSERT_EQ(0, tsrkMemAssignData(&in.b, "GET / HTTP/1.0\r\n\r\n", -1));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(95, tsrkPullUrl(silent.url().c_str(), &in.b, &out.b, nullptr, nullptr));
        EXPECT_LT(secondsSince(start), 5.0);
        EXPECT_EQ(std::vector<int>{95}, drainErrors());
    }
    EXPECT_EQ(0, out.b.nLen);
}

TEST_F(OcspHttpTest, PullUrlStopsAtSizeLimit) {
    // 4096 bytes beyond the limit: reading stops at the limit with 95, and out holds no more than
    // the limit.
    std::string big(TSRK_PULL_URL_MAX_REPLY + 4096, 'y');
    ScriptedHttpServer server(ScriptedReply::send(big, /*readRequest=*/false));
    MemBuf out;
    EXPECT_EQ(95, tsrkPullUrl(server.url().c_str(), nullptr, &out.b, nullptr, nullptr));
    EXPECT_LE(out.b.nLen, TSRK_PULL_URL_MAX_REPLY);
    EXPECT_EQ(std::vector<int>{95}, drainErrors());
}

// Writing to a peer that has gone away must give an error, not a SIGPIPE
// that ends the process.
TEST_F(OcspHttpTest, PeerGoneWhileSendingIsAnError) {
    // 8 MiB is sent to a peer that closes at once, so a write fails after the close. This is
    // repeated four times, and each round must return 95 with the process still running.
    ScriptedHttpServer server(ScriptedReply::of(Kind::CloseAtOnce));
    std::string lots(8 * 1024 * 1024, 'z');
    MemBuf in;
    ASSERT_EQ(0, tsrkMemAssignData(&in.b, lots.data(), static_cast<long>(lots.size())));
    for (int i = 0; i < 4; ++i) {
        MemBuf out;
        EXPECT_EQ(95, tsrkPullUrl(server.url().c_str(), &in.b, &out.b, nullptr, nullptr));
        EXPECT_EQ(std::vector<int>{95}, drainErrors());
    }
}

// ---- a real OCSP responder ----

class OcspResponderTest : public OcspHttpTest {
protected:
    void SetUp() override {
        OcspHttpTest::SetUp();
        TSRK_REQUIRE_TEST_PKI();
        // The intermediate CA is the issuer used to build every certificate identifier in
        // askAbout.
        issuer_ = tsrktest::pkiCert("interca.pem");
    }
    // respKeyId makes the responder identify itself by key hash instead of by name.
    tsrktest::OcspResponderOptions options(bool respKeyId = false) const {
        return tsrktest::pkiResponderOptions(respKeyId);
    }
    // Asks about one certificate of the test PKI; returns the status of its
    // single response (-1 when something on the way failed).
    int askAbout(const std::string& certName, const std::string& url, const char* proxyHost = nullptr,
                 const char* proxyPort = nullptr, bool expectKeyId = false) {
        // Returns the status from OCSP_resp_find_status. It is -1 when the identifier cannot be
        // built, the exchange fails, the response has no basic part or no single response matches.
        tsrktest::X509Owner cert = tsrktest::pkiCert(certName);
        OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert.get(), issuer_.get());
        if (!id) return -1;
        // The copy is needed because add0 hands id to the request, which frees it. The copy
        // outlives the request and is used for the status lookup.
        OCSP_CERTID* idCopy = OCSP_CERTID_dup(id);
        ReqPtr req(OCSP_REQUEST_new());
        OCSP_request_add0_id(req.get(), id);
        // A random nonce is added, and OCSP_check_nonce must return 1, meaning both sides carry
        // the same value.
        OCSP_request_add1_nonce(req.get(), nullptr, -1);
        OCSP_RESPONSE* raw = nullptr;
        int rc = sendOCSPRequest(&raw, req.get(), url.c_str(), proxyHost, proxyPort, 0x7F000001UL);
        RespPtr resp(raw);
        int status = -1;
        EXPECT_EQ(0, rc);
        if (rc == 0 && resp) {
            EXPECT_EQ(OCSP_RESPONSE_STATUS_SUCCESSFUL, OCSP_response_status(resp.get()));
            OCSP_BASICRESP* bs = OCSP_response_get1_basic(resp.get());
            if (bs) {
                EXPECT_EQ(1, OCSP_check_nonce(req.get(), bs));
                // The store holds the root and the intermediate so that OCSP_basic_verify can
                // build the chain for the responder's certificate.
                X509_STORE* store = X509_STORE_new();
                X509_STORE_add_cert(store, tsrktest::pkiCert("rootca.pem").get());
                X509_STORE_add_cert(store, issuer_.get());
                EXPECT_EQ(1, OCSP_basic_verify(bs, nullptr, store, 0));
                X509_STORE_free(store);
                const ASN1_OCTET_STRING* keyId = nullptr;
                const X509_NAME* name = nullptr;
                OCSP_resp_get0_id(bs, &keyId, &name);
                // keyId is set only when the responder identifies itself by key, which must match
                // what the caller expects.
                EXPECT_EQ(expectKeyId, keyId != nullptr);
                OCSP_resp_find_status(bs, idCopy, &status, nullptr, nullptr, nullptr, nullptr);
                OCSP_BASICRESP_free(bs);
            }
        }
        OCSP_CERTID_free(idCopy);
        return status;
    }

    tsrktest::X509Owner issuer_;
};

TEST_F(OcspResponderTest, AnswersDirectlyAndThroughProxy) {
    // Each certificate is asked about directly and through tinyproxy, and both answers must carry
    // the same status.
    tsrktest::OcspResponder responder(options());
    ASSERT_TRUE(responder.ok()) << responder.error();
    tsrktest::TinyProxy proxy;
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    struct Case {
        const char* cert;
        int status;
    } cases[] = {
        {"signer2048.pem", V_OCSP_CERTSTATUS_GOOD},
        {"revoked.pem", V_OCSP_CERTSTATUS_REVOKED},
        {"unknown.pem", V_OCSP_CERTSTATUS_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        EXPECT_EQ(c.status, askAbout(c.cert, responder.url()));
        EXPECT_EQ(c.status, askAbout(c.cert, responder.url("/ocsp"), proxy.host().c_str(), proxy.portText().c_str()));
    }
}

TEST_F(OcspResponderTest, ResponderIdentifiedByKey) {
    tsrktest::OcspResponder responder(options(/*respKeyId=*/true));
    ASSERT_TRUE(responder.ok()) << responder.error();
    // The responder identified by key must still answer good for this certificate, with the key
    // identifier present in the response.
    EXPECT_EQ(V_OCSP_CERTSTATUS_GOOD, askAbout("signer1024.pem", responder.url(), nullptr, nullptr, true));
}

}  // namespace
