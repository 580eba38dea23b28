#include "TestServers.h"

#include "TestPki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

// posix_spawnp passes this environment, so each child sees the test process's current variables.
extern char** environ;

namespace tsrktest {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the monotonic clock, so changes to the wall clock do not shorten or stretch
// timeouts.
int msSince(Clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Port and address are both stored in network byte order; port 0 lets bind choose an ephemeral
// port.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket listening on 127.0.0.1 with an ephemeral port; sets port.
int listenLoopback(int backlog, int& port) {
    // SOCK_CLOEXEC keeps this descriptor out of the programs that BackgroundProcess spawns.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    // Reads back the port the kernel picked for the port-0 bind.
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Waits up to ms for fd to become readable; also returns true when stopFd
// is readable (the caller then checks for itself).
bool waitReadable(int fd, int stopFd, int ms) {
    // With stopFd below 0 only fd is polled; ms of -1 waits without limit. Returns false on
    // timeout, on error, or when only stopFd fired.
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int r;
    do {
        // A retry after EINTR starts the full ms timeout again.
        r = ::poll(p, stopFd >= 0 ? 2 : 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p[0].revents != 0);
}

// The stop pipe is never drained, so once the destructor has written its byte every later check
// here returns true.
bool stopRequested(int stopFd) {
    pollfd p{stopFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The whole head is lowercased so the header name matches in any case; the match needs the CRLF
// before it, so it cannot be the first line. For "POST / HTTP/1.0\r\nContent-Length: 12\r\n"
// strtoul skips the space and returns 12; without the header the body length is 0.
size_t contentLength(const std::string& head) {
    std::string lower;
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    at += std::strlen("\r\ncontent-length:");
    return static_cast<size_t>(std::strtoul(lower.c_str() + at, nullptr, 10));
}

// Loops over partial sends; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and any other
// error just ends the write.
void sendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client went away
        off += static_cast<size_t>(n);
    }
}

// A server context with a fresh self-signed P-256 certificate for localhost.
SSL_CTX* makeServerContext() {
    // Each call generates a new key, so every server has its own certificate; it is self-signed
    // because the issuer name is set to the subject name.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = ctx && key && cert;
    if (ok) {
        // Value 2 selects X.509 version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Validity runs from one hour before now to one day after now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
             SSL_CTX_use_PrivateKey(ctx, key) == 1;
    }
    // On success the context holds its own references to the certificate and key, so these local
    // ones are released either way.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("cannot set up the TLS server context");
    }
    return ctx;
}

}  // namespace

// The port is released at once, so another process may bind it before the caller does.
int freeLoopbackPort() {
    int port = 0;
    int fd = listenLoopback(1, port);
    ::close(fd);
    return port;
}

// Each attempt opens a new socket, connects and closes it, then sleeps 20 ms; a 5000 ms timeout
// allows at most about 250 attempts. The target does accept each probe connection.
bool waitForPort(int port, int timeoutMs) {
    auto start = Clock::now();
    while (msSince(start) < timeoutMs) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a = loopback(port);
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::close(fd);
        if (rc == 0) return true;
        ::usleep(20 * 1000);
    }
    return false;
}

// For example httpReply(200, "OK", "abc") gives "HTTP/1.0 200 OK\r\nContent-Type:
// application/ocsp-response\r\nContent-Length: 3\r\n\r\nabc".
std::string httpReply(int status, const std::string& reason, const std::string& body, const std::string& contentType) {
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- ScriptedHttpServer ----

ScriptedHttpServer::ScriptedHttpServer(ScriptedReply reply) : reply_(std::move(reply)) {
    if (reply_.tls) tlsCtx_ = makeServerContext();
    listenFd_ = listenLoopback(16, port_);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("pipe failed");
    }
    // Started last, once tlsCtx_, listenFd_ and stopPipe_ are set, because serve and handle read
    // them without locking.
    thread_ = std::thread([this] { serve(); });
}

// The byte wakes serve's poll and any wait inside handle; the join comes before the closes so the
// thread never uses a closed descriptor.
ScriptedHttpServer::~ScriptedHttpServer() {
    char c = 'x';
    if (::write(stopPipe_[1], &c, 1) != 1) std::perror("stop pipe");
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    SSL_CTX_free(tlsCtx_);
}

std::string ScriptedHttpServer::url(const std::string& path) const {
    return std::string(tlsCtx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is returned under the lock, so the caller can inspect it while the server thread
    // keeps appending.
    return requests_;
}

bool ScriptedHttpServer::waitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate returns at once if n connections are already recorded and guards against
    // spurious wake-ups; record notifies after each connection.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

void ScriptedHttpServer::serve() {
    // A client that goes away while we write must not end the test process.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // The signal mask is per thread, so SIGPIPE stays blocked only here, where SSL_write and recv
    // may hit a closed peer.
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // A stop request ends the loop even when a connection is waiting to be accepted.
        if (r < 0 || p[1].revents != 0) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
    }
}

void ScriptedHttpServer::handle(int fd) {
    using Kind = ScriptedReply::Kind;
    std::string received;
    // These kinds record an empty string, so waitForRequests still counts the connection.
    if (reply_.kind == Kind::CloseAtOnce || reply_.kind == Kind::ResetAtOnce) {
        if (reply_.kind == Kind::ResetAtOnce) {
            // Linger on with a zero timeout makes close send a TCP reset instead of a normal
            // close.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        ::close(fd);
        record(std::move(received));
        return;
    }
    SSL* ssl = nullptr;
    if (tlsCtx_) {
        // Five-second timeouts bound SSL_accept, SSL_read and SSL_write, so a stalled client
        // cannot hold the thread, and with it the destructor's join, forever.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        ssl = SSL_new(tlsCtx_);
        SSL_set_fd(ssl, fd);
        // A failed handshake still counts as a handled connection with no bytes.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ::close(fd);
            record(std::move(received));
            return;
        }
    }
    auto readable = [&](int ms) {
        // OpenSSL may already hold decrypted bytes that poll on the socket cannot see, so those
        // count as readable. A stop request makes this false.
        if (ssl && SSL_pending(ssl) > 0) return true;
        return waitReadable(fd, stopPipe_[0], ms) && !stopRequested(stopPipe_[0]);
    };
    auto recvSome = [&](char* buf, size_t n) -> ssize_t {
        if (!ssl) return ::recv(fd, buf, n, 0);
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        // Maps SSL_read to the recv convention: bytes read, 0 on close, -1 on error.
        return r > 0 ? r : (r == 0 ? 0 : -1);
    };
    auto sendBytes = [&](const std::string& bytes) {
        if (!ssl) return sendAll(fd, bytes);
        size_t off = 0;
        while (off < bytes.size()) {
            // Each write is capped at 1 MiB because SSL_write takes an int length.
            int n = SSL_write(ssl, bytes.data() + off, static_cast<int>(std::min<size_t>(bytes.size() - off, 1 << 20)));
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    };

    char buf[4096];
    // Silent always reads the request, even with readRequest false.
    if (reply_.readRequest || reply_.kind == Kind::Silent) {
        // One HTTP request: the head up to the blank line, then the body.
        size_t need = std::string::npos;
        // need is unknown until the blank line arrives; then it is head plus body. If "\r\n\r\n"
        // starts at index 40 and Content-Length is 10, need is 40 + 4 + 10 = 54 bytes.
        while (need == std::string::npos || received.size() < need) {
            // Five seconds of silence or a stop request ends the read, and whatever arrived is
            // recorded.
            if (!readable(5000)) break;
            ssize_t n = recvSome(buf, sizeof(buf));
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
            size_t end = received.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                need = end + 4 + contentLength(received.substr(0, end + 2));
            }
        }
    }
    if (reply_.kind == Kind::Silent) {
        // Hold the connection until the client gives up or we stop.
        while (readable(-1)) {
            if (recvSome(buf, sizeof(buf)) <= 0) break;
        }
    } else {
        // The write side is shut, then the client's bytes are drained, so closing does not leave
        // unread data that could make the socket reset and lose the reply.
        sendBytes(reply_.bytes);
        // Close gracefully: our end first, then wait for the client's.
        if (ssl) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        // Plain recv is used even under TLS, because after the shutdown these bytes are only
        // discarded.
        while (waitReadable(fd, stopPipe_[0], 2000) && !stopRequested(stopPipe_[0])) {
            if (::recv(fd, buf, sizeof(buf), 0) <= 0) break;
        }
    }
    // ssl is null on plain connections, where this free does nothing.
    SSL_free(ssl);
    ::close(fd);
    record(std::move(received));
}

void ScriptedHttpServer::record(std::string received) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(received));
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    changed_.notify_all();
}

// ---- BlackholeListener ----

BlackholeListener::BlackholeListener() {
    // Backlog 0 and four non-blocking connects that are never accepted fill the queue; their
    // connect results are ignored because they are still in progress.
    listenFd_ = listenLoopback(0, port_);
    // Fill the accept queue (never accepted) so that later SYNs are dropped.
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        sockaddr_in a = loopback(port_);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // Fillers stay open until destruction, since closing one could free a slot in the queue.
        fillers_.push_back(fd);
    }
    ::usleep(50 * 1000);
}

BlackholeListener::~BlackholeListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listenFd_);
}

// ---- BackgroundProcess ----

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& logFile) {
    std::vector<char*> args;
    // These pointers point into argv's strings and are only used during the spawn call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null; stdout is appended to logFile (created with mode 0600), and stderr is
    // duplicated onto it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The child starts with the default SIGPIPE disposition and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawnp looks up args[0] in PATH. On failure pid_ is -1, so running() is false and the
    // destructor does nothing.
    int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
}

// SIGTERM first, polled every 10 ms; after 2 s SIGKILL and a blocking wait, so the child is always
// reaped.
BackgroundProcess::~BackgroundProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto start = Clock::now();
    int status = 0;
    // waitpid returns -1 if running() already reaped the child, which also ends this loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (msSince(start) > 2000) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        ::usleep(10 * 1000);
    }
}

bool BackgroundProcess::running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    // WNOHANG returns 0 while the child lives; after it exits this call reaps it, and later calls
    // get -1 and report false.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// ---- BackgroundServer ----

void BackgroundServer::startFailed(const std::string& what, const std::string& logFile) {
    error_ = what;
    try {
        // If the log cannot be read, error_ keeps only `what`.
        error_ += ": " + readFile(logFile);
    } catch (...) {
    }
}

// ---- TinyProxy ----

TinyProxy::TinyProxy() {
    port_ = freeLoopbackPort();
    std::string conf = dir_.file("tinyproxy.conf");
    writeFile(conf, "Port " + std::to_string(port_) +
                        "\n"
                        "Listen 127.0.0.1\n"
                        "Timeout 10\n"
                        "MaxClients 20\n"
                        "Allow 127.0.0.1\n"
                        "DisableViaHeader Yes\n"
                        "LogLevel Info\n"
                        "LogFile \"" + dir_.file("tinyproxy.log") + "\"\n");
    // -d keeps tinyproxy in the foreground, so this pid is the proxy's own and SIGTERM reaches it.
    process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
                                                   dir_.file("stdout.log"));
    // Both conditions are needed: the process must still run and the port must accept within 5 s.
    ok_ = process_->running() && waitForPort(port_, 5000);
    if (!ok_) startFailed("tinyproxy did not start", dir_.file("stdout.log"));
}

// ---- OcspResponder ----

OcspResponder::OcspResponder(const OcspResponderOptions& o) {
    // A port found free may be taken before the responder binds it: then it
    // exits, and it is started again on another one. On a loaded machine
    // (faketime's start-up included) listening can take seconds.
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
        // Assigning process_ below destroys the previous attempt's process, which terminates it.
        port_ = freeLoopbackPort();
        std::vector<std::string> argv = {"openssl", "ocsp", "-index", o.index, "-CA", o.ca, "-rsigner", o.rsigner,
                                         "-rkey", o.rkey, "-port", std::to_string(port_), "-nmin", std::to_string(o.nmin),
                                         "-ignore_err"};
        if (o.respKeyId) argv.push_back("-resp_key_id");
        // faketime becomes argv[0] and runs the openssl command under its clock.
        if (!o.fakeTime.empty()) argv.insert(argv.begin(), {"faketime", "-f", o.fakeTime});
        process_ = std::make_unique<BackgroundProcess>(argv, dir_.file("ocsp.log"));
        // No probe connection: the responder would wait on it for a request and
        // answer nobody else. It reports when it listens.
        auto start = Clock::now();
        // Polls the log every 10 ms for up to 30 s; if the process exits, the loop ends early so
        // the next attempt can start.
        while (process_->running() && msSince(start) < 30000) {
            std::string log;
            try {
                log = readFile(dir_.file("ocsp.log"));
            } catch (...) {
            }
            if (log.find("waiting for OCSP client connections") != std::string::npos) {
                ok_ = true;
                break;
            }
            ::usleep(10 * 1000);
        }
    }
    if (!ok_) startFailed("openssl ocsp did not start", dir_.file("ocsp.log"));
}

// An empty rsigner or rkey selects the PKI's responder files; pkiPath throws if a file is missing.
OcspResponderOptions pkiResponderOptions(bool respKeyId, const std::string& rsigner, const std::string& rkey) {
    OcspResponderOptions o;
    o.index = pkiPath("index.txt");
    o.ca = pkiPath("interca.pem");
    o.rsigner = rsigner.empty() ? pkiPath("ocsp.pem") : rsigner;
    o.rkey = rkey.empty() ? pkiPath("ocsp.key") : rkey;
    o.respKeyId = respKeyId;
    return o;
}

std::string OcspResponder::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// ---- TlsStatusServer ----

TlsStatusServer::TlsStatusServer() {
    std::string key = dir_.file("key.pem"), cert = dir_.file("cert.pem");
    CommandResult made = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
                                    " -subj /CN=localhost -keyout " + shellQuote(key) + " -out " + shellQuote(cert));
    // On failure no process is started, so ok_ stays false and error_ holds openssl's stderr.
    if (made.status != 0) {
        error_ = "cannot make a certificate: " + made.err;
        return;
    }
    port_ = freeLoopbackPort();
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
                                 "-cert", cert, "-key", key},
        dir_.file("s_server.log"));
    // ok_ needs the process alive and the port accepting within 5 s.
    ok_ = process_->running() && waitForPort(port_, 5000);
    if (!ok_) startFailed("openssl s_server did not start", dir_.file("s_server.log"));
}

}  // namespace tsrktest
