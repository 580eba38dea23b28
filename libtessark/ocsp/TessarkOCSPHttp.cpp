// HTTP transport: OCSP requests by HTTP POST and raw exchanges with a URL,
// over OpenSSL connect streams (TLS for https URLs), directly or through an
// HTTP proxy.
//
// Every connection is made non-blocking, and each wait for the peer is a
// poll() bounded by the time left: the connection (TCP connect and TLS
// handshake) and the exchange (request out, whole reply in) each have the
// time-out configured by "TESSARK_OCSP_TIMEOUT". Replies are read up to a
// fixed size, never without bound. SIGPIPE is held back on the calling
// thread while a connection is in use, so that a peer that goes away while
// we write gives an error instead of killing the caller's process.
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkOCSP.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "internal/ConfigAccess.h"
#include "internal/Errors.h"
#include "internal/Owners.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reasons that the OCSP exchange leaves in OpenSSL's error queue (OCSP
// library). OpenSSL 3 no longer defines these HTTP reasons itself; the
// numbers are the ones callers have always looked for.
constexpr int kReasonNetworkFailure = 102;        // counted as a network failure when seen
constexpr int kReasonNoContent = 106;             // no end of the headers
constexpr int kReasonServerReadError = 113;       // reading the reply failed
constexpr int kReasonServerResponseError = 114;   // status other than 200
constexpr int kReasonServerParseError = 115;      // unparsable status line
constexpr int kReasonServerWriteError = 116;      // writing the request failed

constexpr char kExchangeFunc[] = "OCSP_sendreq_bio_withParams";
constexpr char kTimeoutKey[] = "TESSARK_OCSP_TIMEOUT";
constexpr int kMaxTimeoutSeconds = 24 * 3600;

// Raises an error in OpenSSL's queue on behalf of the OCSP exchange.
#define TSRK_EXCHANGE_RAISE(lib, reason, ...)                          \
    (ERR_new(), ERR_set_debug(OPENSSL_FILE, OPENSSL_LINE, kExchangeFunc), \
     ERR_set_error((lib), (reason), __VA_ARGS__))

int configuredTimeoutSeconds() {
    int seconds = tessark::configLookupInt(kTimeoutKey, TSRK_OCSP_TIMEOUT_DEFAULT);
    if (seconds < 1) return TSRK_OCSP_TIMEOUT_DEFAULT;
    return std::min(seconds, kMaxTimeoutSeconds);
}

// A point in time that a phase of the connection must not outlast.
class Deadline {
public:
    explicit Deadline(int seconds) : seconds_(seconds), end_(Clock::now() + std::chrono::seconds(seconds)) {}
    int seconds() const { return seconds_; }
    // Milliseconds left, rounded up; 0 once the deadline has passed.
    int remainingMs() const {
        auto left = end_ - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        return static_cast<int>(std::min<long long>(ms, INT_MAX));
    }

private:
    int seconds_;
    Clock::time_point end_;
};

enum class Wait { Ready, TimedOut, Failed };

// Waits until fd is ready for `events` or the deadline passes.
Wait waitFd(int fd, short events, const Deadline& deadline) {
    for (;;) {
        int ms = deadline.remainingMs();
        if (ms == 0) return Wait::TimedOut;
        pollfd p{};
        p.fd = fd;
        p.events = events;
        int r = ::poll(&p, 1, ms);
        if (r > 0) return Wait::Ready;  // also on error or hang-up: the next I/O reports it
        if (r < 0 && errno != EINTR) return Wait::Failed;
    }
}

// Holds SIGPIPE back on the calling thread while it lives; a SIGPIPE that a
// write raised in the meantime is taken off the pending set again.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            wasPending_ = true;  // not ours: leave it alone
            return;
        }
        sigset_t old;
        sigemptyset(&old);
        if (pthread_sigmask(SIG_BLOCK, &pipeSet_, &old) == 0) {
            active_ = true;
            unblock_ = !sigismember(&old, SIGPIPE);
        }
    }
    ~SigpipeGuard() {
        if (wasPending_ || !active_) return;
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        if (unblock_) pthread_sigmask(SIG_UNBLOCK, &pipeSet_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipeSet_;
    bool wasPending_ = false;
    bool active_ = false;
    bool unblock_ = false;
};

enum class Io { Ok, Eof, Error, TimedOut };

// The descriptor under a stream chain, or -1 when it has none (memory BIOs).
int streamFd(BIO* b) {
    int fd = -1;
    if (BIO_get_fd(b, &fd) < 0) return -1;
    return fd;
}

// Waits for the direction a stream asked for after a retryable failure.
Io waitForRetry(BIO* b, int fd, const Deadline& deadline) {
    if (fd < 0) return Io::Error;  // nothing to wait on
    short events = BIO_should_write(b) ? POLLOUT : POLLIN;
    switch (waitFd(fd, events, deadline)) {
        case Wait::Ready:
            return Io::Ok;
        case Wait::TimedOut:
            return Io::TimedOut;
        case Wait::Failed:
            break;
    }
    return Io::Error;
}

Io writeAll(BIO* b, int fd, const void* data, size_t len, const Deadline& deadline) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        int chunk = static_cast<int>(std::min<size_t>(len, 1U << 20));
        int w = BIO_write(b, p, chunk);
        if (w > 0) {
            p += w;
            len -= static_cast<size_t>(w);
            continue;
        }
        if (!BIO_should_retry(b)) return Io::Error;
        Io waited = waitForRetry(b, fd, deadline);
        if (waited != Io::Ok) return waited;
    }
    while (BIO_flush(b) <= 0) {
        if (!BIO_should_retry(b)) return Io::Error;
        Io waited = waitForRetry(b, fd, deadline);
        if (waited != Io::Ok) return waited;
    }
    return Io::Ok;
}

// Reads what is there (at least one byte) into buf; Eof when the peer has
// closed the connection.
Io readSome(BIO* b, int fd, char* buf, int len, const Deadline& deadline, int& got) {
    got = 0;
    // Wait for input first, so that a blocking stream handed in by a caller
    // also gives up at the deadline.
    if (fd >= 0 && BIO_pending(b) <= 0) {
        switch (waitFd(fd, POLLIN, deadline)) {
            case Wait::Ready:
                break;
            case Wait::TimedOut:
                return Io::TimedOut;
            case Wait::Failed:
                return Io::Error;
        }
    }
    for (;;) {
        int r = BIO_read(b, buf, len);
        if (r > 0) {
            got = r;
            return Io::Ok;
        }
        if (!BIO_should_retry(b)) return r == 0 ? Io::Eof : Io::Error;
        Io waited = waitForRetry(b, fd, deadline);
        if (waited != Io::Ok) return waited;
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True when text holds a control character or a blank: such a URL or path
// would break the request line or smuggle in header lines.
bool hasControlOrBlank(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p <= 0x20 || *p == 0x7f) return true;
    }
    return false;
}

// The application version as it may appear in a header line.
std::string headerSafe(const char* text) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        if (*p >= 0x20 && *p != 0x7f) out.push_back(static_cast<char>(*p));
    }
    return out;
}

// Splits off the next line (with its line feed) of text from pos.
bool nextLine(const std::string& text, size_t& pos, std::string& line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    line.assign(text, pos, end - pos);
    pos = end;
    return true;
}

// Checks the status line "PROTOCOL CODE [REASON]"; raises 115 or 114.
bool checkStatusLine(const std::string& line) {
    size_t i = 0, n = line.size();
    while (i < n && !isBlank(line[i])) ++i;  // protocol word
    while (i < n && isBlank(line[i])) ++i;
    size_t codeStart = i;
    while (i < n && !isBlank(line[i])) ++i;
    if (codeStart == n || i == n) {
        TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, kReasonServerParseError, "status line without code");
        return false;
    }
    std::string code = line.substr(codeStart, i - codeStart);
    if (code.find_first_not_of("0123456789") != std::string::npos) {
        TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, kReasonServerParseError, "Code=%s", code.c_str());
        return false;
    }
    size_t digits = code.find_first_not_of('0');
    bool ok = digits != std::string::npos && code.compare(digits, std::string::npos, "200") == 0;
    if (ok) return true;
    while (i < n && isBlank(line[i])) ++i;
    size_t reasonEnd = n;
    while (reasonEnd > i && isBlank(line[reasonEnd - 1])) --reasonEnd;
    std::string reason = line.substr(i, reasonEnd - i);
    if (reason.empty()) {
        TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, kReasonServerResponseError, "Code=%s", code.c_str());
    } else {
        TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, kReasonServerResponseError, "Code=%s,Reason=%s", code.c_str(), reason.c_str());
    }
    return false;
}

bool blankLine(const std::string& line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return isBlank(c); });
}

// The OCSP exchange over a connected stream; see OCSP_sendreq_bio_withParams.
OCSP_RESPONSE* ocspExchange(BIO* b, int fd, const char* path, OCSP_REQUEST* req, unsigned long ipAddr,
                            const Deadline& deadline) {
    if (!b || !path || !req) {
        TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER, nullptr);
        return nullptr;
    }
    if (!*path || hasControlOrBlank(path)) {
        TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_INVALID_ARGUMENT, "bad request path");
        return nullptr;
    }
    int derLen = i2d_OCSP_REQUEST(req, nullptr);
    if (derLen <= 0) {
        TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, ERR_R_NESTED_ASN1_ERROR, "request not encodable");
        return nullptr;
    }
    std::string der(static_cast<size_t>(derLen), '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&der[0]);
    if (i2d_OCSP_REQUEST(req, &out) != derLen) {
        TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, ERR_R_NESTED_ASN1_ERROR, "request not encodable");
        return nullptr;
    }

    char from[100] = "";
    unsigned long ip = ipAddr & 0xFFFFFFFFUL;
    if (ip != 0) {
        std::snprintf(from, sizeof(from), "From: %d.%d.%d.%d\r\n", static_cast<int>((ip >> 24) & 0xFF),
                      static_cast<int>((ip >> 16) & 0xFF), static_cast<int>((ip >> 8) & 0xFF),
                      static_cast<int>(ip & 0xFF));
    }
    std::string head;
    head.append("POST ").append(path).append(" HTTP/1.0\r\n");
    head.append("Content-Type: application/ocsp-request\r\n");
    head.append("User-Agent: LIB ").append(getLibName()).append("/").append(getLibVersion());
    head.append(" APP ").append(headerSafe(getGUIVersion())).append("\r\n");
    head.append(from);
    head.append("Content-Length: ").append(std::to_string(derLen)).append("\r\n\r\n");

    for (const std::string* part : {&head, &der}) {
        switch (writeAll(b, fd, part->data(), part->size(), deadline)) {
            case Io::Ok:
            case Io::Eof:
                break;
            case Io::TimedOut:
                TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, kReasonServerWriteError, "request not sent within %d s",
                                    deadline.seconds());
                return nullptr;
            case Io::Error:
                TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, kReasonServerWriteError, nullptr);
                return nullptr;
        }
    }

    // The whole reply: HTTP/1.0, so the peer closes the connection at its end.
    std::string reply;
    char buf[1024];
    for (;;) {
        int got = 0;
        Io io = readSome(b, fd, buf, static_cast<int>(sizeof(buf)), deadline, got);
        if (io == Io::Eof) break;
        if (io == Io::TimedOut) {
            TSRK_EXCHANGE_RAISE(ERR_LIB_BIO, BIO_R_TRANSFER_TIMEOUT, "no complete reply within %d s",
                                deadline.seconds());
            return nullptr;
        }
        if (io == Io::Error) {
            TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, kReasonServerReadError, nullptr);
            return nullptr;
        }
        if (reply.size() + static_cast<size_t>(got) > static_cast<size_t>(TSRK_OCSP_MAX_REPLY)) {
            TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, kReasonServerReadError, "reply longer than %ld bytes",
                                TSRK_OCSP_MAX_REPLY);
            return nullptr;
        }
        reply.append(buf, static_cast<size_t>(got));
    }

    size_t pos = 0;
    std::string line;
    if (!nextLine(reply, pos, line)) {
        TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, kReasonServerParseError, "empty reply");
        return nullptr;
    }
    if (!checkStatusLine(line)) return nullptr;
    for (;;) {
        if (!nextLine(reply, pos, line)) {
            TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, kReasonNoContent, "no end of headers");
            return nullptr;
        }
        if (blankLine(line)) break;
    }
    const unsigned char* body = reinterpret_cast<const unsigned char*>(reply.data()) + pos;
    OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &body, static_cast<long>(reply.size() - pos));
    if (!resp) TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, ERR_R_NESTED_ASN1_ERROR, "body is not an OCSP response");
    return resp;
}

// Where a request goes.
struct Target {
    std::string host;
    std::string port;  // empty: none (the host text may carry one)
    std::string path;  // request target
    bool tls = false;
};

// Chooses host, port and path: the proxy with the whole URL as the path,
// or the parsed URL. False when the URL cannot be used.
bool chooseTarget(const char* url, const char* proxyHost, const char* proxyPort, Target& t) {
    if (!*url || hasControlOrBlank(url)) return false;
    if (proxyHost && *proxyHost) {
        t.host = proxyHost;
        t.port = proxyPort ? proxyPort : "";
        t.path = url;
        t.tls = false;
        return true;
    }
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    int ssl = 0;
    if (OCSP_parse_url(url, &host, &port, &path, &ssl) != 1) return false;
    tessark::OpenSslMemPtr hostOwner(host), portOwner(port), pathOwner(path);
    if (!host || !*host) return false;
    t.host = host;
    t.port = port ? port : "";
    t.path = path && *path ? path : "/";
    t.tls = ssl != 0;
    return true;
}

// True for a numeric host ("127.0.0.1", "[::1]"), which is never sent as a
// TLS server name.
bool isIpLiteral(const std::string& host) {
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    unsigned char addr[16];
    return inet_pton(AF_INET, bare.c_str(), addr) == 1 || inet_pton(AF_INET6, bare.c_str(), addr) == 1;
}

// A connected stream chain: the connect stream, with TLS on top for https.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // 0; 95 when the streams cannot be created; 96 when the connection
    // cannot be made (refused, unknown host, time-out, TLS handshake).
    int open(const Target& t, int timeoutSeconds) {
        tessark::BioPtr conn(BIO_new(BIO_s_connect()));
        if (!conn) return ERR_CONNECTION_FAILURE;
        if (BIO_set_conn_hostname(conn.get(), t.host.c_str()) <= 0) return ERR_CONNECTION_FAILURE;
        if (!t.port.empty() && BIO_set_conn_port(conn.get(), t.port.c_str()) <= 0) return ERR_CONNECTION_FAILURE;
        BIO_set_nbio(conn.get(), 1);
        BIO* connect = conn.get();
        if (t.tls) {
            ctx_.reset(SSL_CTX_new(TLS_client_method()));
            if (!ctx_) return ERR_CONNECTION_FAILURE;
            SSL_CTX_set_mode(ctx_.get(), SSL_MODE_AUTO_RETRY);
            // Replies end where the peer closes the connection; many servers
            // close without a TLS close_notify.
            SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
            tessark::BioPtr ssl(BIO_new_ssl(ctx_.get(), 1));
            if (!ssl) return ERR_CONNECTION_FAILURE;
            SSL* s = nullptr;
            BIO_get_ssl(ssl.get(), &s);
            if (s && !isIpLiteral(t.host)) SSL_set_tlsext_host_name(s, t.host.c_str());
            top_.reset(BIO_push(ssl.release(), conn.release()));
        } else {
            top_ = std::move(conn);
        }

        Deadline deadline(timeoutSeconds);
        while (BIO_do_connect(connect) <= 0) {
            if (!BIO_should_retry(connect)) return ERR_WRONG_URL_OR_PROXY;
            fd_ = streamFd(connect);
            if (fd_ < 0) return ERR_WRONG_URL_OR_PROXY;
            Wait w = waitFd(fd_, POLLOUT, deadline);
            if (w == Wait::TimedOut) {
                ERR_raise_data(ERR_LIB_BIO, BIO_R_CONNECT_TIMEOUT, "no connection within %d s", timeoutSeconds);
                return ERR_WRONG_URL_OR_PROXY;
            }
            if (w == Wait::Failed) return ERR_WRONG_URL_OR_PROXY;
        }
        fd_ = streamFd(connect);
        if (fd_ < 0) return ERR_WRONG_URL_OR_PROXY;
        if (t.tls) {
            while (BIO_do_handshake(top_.get()) <= 0) {
                if (!BIO_should_retry(top_.get())) return ERR_WRONG_URL_OR_PROXY;
                Io waited = waitForRetry(top_.get(), fd_, deadline);
                if (waited == Io::TimedOut) {
                    ERR_raise_data(ERR_LIB_BIO, BIO_R_CONNECT_TIMEOUT, "no TLS session within %d s", timeoutSeconds);
                    return ERR_WRONG_URL_OR_PROXY;
                }
                if (waited != Io::Ok) return ERR_WRONG_URL_OR_PROXY;
            }
        }
        return ERR_OK;
    }

    BIO* bio() const { return top_.get(); }
    int fd() const { return fd_; }

private:
    // Declared first so that it outlives the streams that use it.
    tessark::SslCtxPtr ctx_;
    tessark::BioPtr top_;
    int fd_ = -1;
};

// The last error taken from OpenSSL's queue by checkErrors, as a full code.
unsigned long drainOpenSslErrors() { return static_cast<unsigned int>(tessark::logOpenSslErrorQueue(3)); }

bool isNetworkFailure(unsigned long e) {
    int reason = ERR_GET_REASON(e);
    if (reason == kReasonNetworkFailure || reason == kReasonServerWriteError) return true;
    return ERR_GET_LIB(e) == ERR_LIB_BIO && reason == BIO_R_TRANSFER_TIMEOUT;
}

}  // namespace

OCSP_RESPONSE* OCSP_sendreq_bio_withParams(BIO* b, const char* path, OCSP_REQUEST* req, unsigned long ip_addr) {
    try {
        SigpipeGuard noSigpipe;
        Deadline deadline(configuredTimeoutSeconds());
        return ocspExchange(b, b ? streamFd(b) : -1, path, req, ip_addr, deadline);
    } catch (...) {
        TSRK_EXCHANGE_RAISE(ERR_LIB_OCSP, ERR_R_MALLOC_FAILURE, nullptr);
        return nullptr;
    }
}

int sendOCSPRequest(OCSP_RESPONSE** resp, OCSP_REQUEST* req, const char* url, const char* proxyHost,
                    const char* proxyPort, unsigned long ip_addr) {
    TSRK_RETURN_IF_NULL_PARAM(resp);
    TSRK_RETURN_IF_NULL_PARAM(req);
    TSRK_RETURN_IF_NULL_PARAM(url);
    *resp = nullptr;
    try {
        SigpipeGuard noSigpipe;
        Target target;
        if (!chooseTarget(url, proxyHost, proxyPort, target)) return ERR_WRONG_URL_OR_PROXY;
        int timeout = configuredTimeoutSeconds();
        Connection conn;
        int err = conn.open(target, timeout);
        if (err != ERR_OK) {
            // The code says it all; stale entries would only mislead a
            // later caller that reads the queue.
            ERR_clear_error();
            return err;
        }

        drainOpenSslErrors();
        Deadline deadline(timeout);
        *resp = ocspExchange(conn.bio(), conn.fd(), target.path.c_str(), req, ip_addr, deadline);
        unsigned long last = drainOpenSslErrors();
        if (last != 0 && isNetworkFailure(last)) {
            OCSP_RESPONSE_free(*resp);
            *resp = nullptr;
            return ERR_CONNECTION_FAILURE;
        }
        return *resp ? ERR_OK : ERR_OCSP_WRONG_URL;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkPullUrl(const char* url, TessarkMemBuf* pSendData, TessarkMemBuf* pRecvData, const char* proxyHost,
                const char* proxyPort) {
    TSRK_RETURN_IF_NULL_PARAM(pRecvData);
    TSRK_RETURN_IF_NULL_PARAM(url);
    try {
        long inLen = pSendData && pSendData->pMem ? pSendData->nLen : 0;
        tsrkDebug(3, "tsrkPullUrl", "URL: %s, in: %d bytes", url, static_cast<int>(inLen));
        SigpipeGuard noSigpipe;
        Target target;
        if (!chooseTarget(url, proxyHost, proxyPort, target)) {
            tsrkDebug(1, "tsrkPullUrl", "Failed to parse the URL");
            TSRK_RETURN_ERROR(ERR_WRONG_URL_OR_PROXY, "");
        }
        int timeout = configuredTimeoutSeconds();
        Connection conn;
        int err = conn.open(target, timeout);
        if (err == ERR_WRONG_URL_OR_PROXY) {
            int reason = ERR_GET_REASON(ERR_peek_last_error());
            if (reason == kReasonNetworkFailure || reason == kReasonServerWriteError) err = ERR_CONNECTION_FAILURE;
        }
        if (err != ERR_OK) TSRK_RETURN_ERROR(err, "");
        tsrkDebug(4, "tsrkPullUrl", "Connected: %d", 1);

        Deadline deadline(timeout);
        if (inLen > 0) {
            Io sent = writeAll(conn.bio(), conn.fd(), pSendData->pMem, static_cast<size_t>(inLen), deadline);
            tsrkDebug(4, "tsrkPullUrl", "Sent: %d bytes, got: %d", static_cast<int>(inLen),
                      sent == Io::Ok ? static_cast<int>(inLen) : -1);
            if (!TSRK_CHECK(sent == Io::Ok, ERR_CONNECTION_FAILURE)) return ERR_CONNECTION_FAILURE;
        }

        long total = 0;
        char buf[4096];
        for (;;) {
            std::memset(buf, 0, sizeof(buf));
            int got = 0;
            Io io = readSome(conn.bio(), conn.fd(), buf, static_cast<int>(sizeof(buf) - 1), deadline, got);
            if (io == Io::Eof) break;
            if (!TSRK_CHECK(io == Io::Ok, ERR_CONNECTION_FAILURE)) return ERR_CONNECTION_FAILURE;
            tsrkDebug(4, "tsrkPullUrl", "Received: %d bytes\n", got);
            if (!TSRK_CHECK(total + got <= TSRK_PULL_URL_MAX_REPLY, ERR_CONNECTION_FAILURE)) {
                return ERR_CONNECTION_FAILURE;
            }
            TSRK_RETURN_IF_ERR(tsrkMemAppendData(pRecvData, buf, got));
            total += got;
        }
        tsrkDebug(4, "tsrkPullUrl", "Total received: %d bytes\n", static_cast<int>(total));
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}
