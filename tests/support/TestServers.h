// Network peers for the tests, all on 127.0.0.1 with free ports: a scripted
// HTTP server of our own (a thread in the test process) for replies no real
// server gives, a tinyproxy proxy, an `openssl ocsp` responder and an
// `openssl s_server` TLS peer. Each is stopped when its object dies.
#ifndef TESSARK_TESTS_SUPPORT_SERVERS_H
#define TESSARK_TESTS_SUPPORT_SERVERS_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

struct ssl_ctx_st;

namespace tsrktest {

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();
// Waits until a connection to 127.0.0.1:port is accepted; false after timeoutMs.
bool waitForPort(int port, int timeoutMs);
// "HTTP/1.0 <status> <reason>", a Content-Type and a Content-Length header,
// the blank line and the body.
std::string httpReply(int status, const std::string& reason, const std::string& body,
                      const std::string& contentType = "application/ocsp-response");

// What the scripted server does with every connection it accepts.
struct ScriptedReply {
    enum class Kind {
        Send,         // write `bytes`, then close (after reading the request, see readRequest)
        Silent,       // read the request, then never answer until the client goes away
        CloseAtOnce,  // close right after accepting, reading nothing
        ResetAtOnce,  // abort with a TCP reset right after accepting
    };
    Kind kind = Kind::Send;
    std::string bytes;
    // Read one HTTP request (head up to the blank line, then Content-Length
    // body bytes) before answering; otherwise answer at once.
    bool readRequest = true;
    // Speak TLS (a fresh self-signed certificate for localhost) on every
    // connection before reading and answering; not for the *AtOnce kinds.
    bool tls = false;

    static ScriptedReply send(std::string bytes, bool readRequest = true) {
        ScriptedReply r;
        r.bytes = std::move(bytes);
        r.readRequest = readRequest;
        return r;
    }
    static ScriptedReply of(Kind kind) {
        ScriptedReply r;
        r.kind = kind;
        return r;
    }
    ScriptedReply overTls() const {
        ScriptedReply r = *this;
        r.tls = true;
        return r;
    }
};

// An HTTP server in a thread of the test process that answers every
// connection as scripted and records the bytes each connection sent.
class ScriptedHttpServer {
public:
    explicit ScriptedHttpServer(ScriptedReply reply);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https for a TLS server) followed by path.
    std::string url(const std::string& path = "/") const;
    // The bytes received on each connection handled so far, in order.
    std::vector<std::string> requests() const;
    // Waits until n connections have been handled; false after timeoutMs.
    bool waitForRequests(size_t n, int timeoutMs) const;

private:
    void serve();
    void handle(int fd);
    void record(std::string received);

    ScriptedReply reply_;
    ssl_ctx_st* tlsCtx_ = nullptr;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A listening socket whose accept queue is full: a further connection to
// it never completes (the peer's SYN goes unanswered).
class BlackholeListener {
public:
    BlackholeListener();
    ~BlackholeListener();
    BlackholeListener(const BlackholeListener&) = delete;
    BlackholeListener& operator=(const BlackholeListener&) = delete;
    int port() const { return port_; }

private:
    int listenFd_ = -1;
    std::vector<int> fillers_;
    int port_ = 0;
};

// A program run in the background; terminated (SIGTERM, then SIGKILL) and
// reaped when the object dies. Its standard output and error go to logFile.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& logFile);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    bool running() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A server program run in the background on a port of its own, with a
// scratch directory for its files and log; ok() tells whether it started,
// error() why not. The program is stopped before the directory goes.
class BackgroundServer {
public:
    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }

protected:
    BackgroundServer() = default;
    ~BackgroundServer() = default;
    // Records that the server did not start: `what`, then the text of
    // logFile when it can be read.
    void startFailed(const std::string& what, const std::string& logFile);

    TempDir dir_;
    int port_ = 0;
    bool ok_ = false;
    std::string error_;
    std::unique_ptr<BackgroundProcess> process_;
};

// tinyproxy on a free port of 127.0.0.1, allowing clients from 127.0.0.1.
class TinyProxy : public BackgroundServer {
public:
    TinyProxy();
    std::string host() const { return "127.0.0.1"; }
    std::string portText() const { return std::to_string(port_); }
};

// `openssl ocsp` answering requests about the certificates of an index file.
// It serves one connection at a time and waits on an idle one for a request,
// so never connect to it without sending one. It listens on all interfaces
// (the command has no option to bind to one address); use url().
struct OcspResponderOptions {
    std::string index;    // CA database (index.txt) listing good and revoked certificates
    std::string ca;       // certificate of the CA that issued them
    std::string rsigner;  // responder certificate
    std::string rkey;     // responder key
    int nmin = 5;         // minutes until the next update
    bool respKeyId = false;  // identify the responder by key hash instead of name
    // When set, the responder runs under Debian's `faketime` with this clock
    // (its -f form, for example "-1d" or "+2h"): its answers are produced,
    // and their updates stated, at that time.
    std::string fakeTime;
};

// Options for a responder of the test PKI's intermediate CA (its index file
// and certificate), signing with the given certificate and key (by default
// the PKI's responder, ocsp.pem and ocsp.key). Throws like pkiPath.
OcspResponderOptions pkiResponderOptions(bool respKeyId = false, const std::string& rsigner = "",
                                         const std::string& rkey = "");

class OcspResponder : public BackgroundServer {
public:
    explicit OcspResponder(const OcspResponderOptions& options);
    std::string url(const std::string& path = "/") const;
};

// `openssl s_server -www` on a free port with a fresh self-signed
// certificate: a TLS peer that answers "GET /" with a status page.
class TlsStatusServer : public BackgroundServer {
public:
    TlsStatusServer();
};

}  // namespace tsrktest

#endif
