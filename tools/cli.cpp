// The shared module of the tessark program (see cli.h).
#include "cli.h"

#include <openssl/pkcs12.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>

namespace cli {

// ---------------------------------------------------------------- errors

void fail(int status, const std::string& message) { throw Error(status, message); }

void failFile(int status, const std::string& what, const std::string& file, const std::string& cause) {
    fail(status, what + " '" + file + "': " + cause);
}

int statusOf(int code) {
    switch (code) {
        case ERR_FILE_READ:
        case ERR_FILE_WRITE:
        case ERR_CERT_READ:
        case ERR_CERT_STORE_READ:
        case ERR_PKCS12_OPEN:
        case ERR_PKCS_LIB_LOAD:
        case ERR_CONNECTION_FAILURE:
        case ERR_WRONG_URL_OR_PROXY:
        case ERR_OCSP_WRONG_URL:
        case ERR_HTTP_ERR:
        case ERR_CONF_FILE:
        case ERR_CONF_LINE:
        case ERR_OCSP_PKCS12_NO_FILE:
            return kInputOutput;
        default:
            return kOther;
    }
}

std::string causeOf(int code) {
    const char* text = getErrorString(code);
    return std::string(text && *text ? text : "unknown error") + " (error " + std::to_string(code) + ")";
}

void failLib(const std::string& what, const std::string& file, int code) {
    clearErrors();
    failFile(statusOf(code), what, file, causeOf(code));
}

void failCode(const std::string& what, int code) {
    clearErrors();
    fail(statusOf(code), what + ": " + causeOf(code));
}

// ---------------------------------------------------------------- tables

const std::vector<Option>& commonOptions() {
    static const std::vector<Option> kCommon = {
        {"help", 'h', Kind::Flag, nullptr, nullptr, "Print this help and exit."},
        {"verbose", 'v', Kind::Flag, nullptr, nullptr,
         "Show the library's trace on standard error (or in DEBUG_FILE): -v raises DEBUG_LEVEL to 4, -vv to 8, "
         "for this run only."},
        {"quiet", 'q', Kind::Flag, nullptr, nullptr,
         "Print nothing but errors and the command's own output: no notes, no progress, no library trace."},
    };
    return kCommon;
}

// ---------------------------------------------------------------- parsing

namespace {

bool isNegativeNumber(const std::string& w) {
    return w.size() > 1 && w[0] == '-' && std::isdigit(static_cast<unsigned char>(w[1]));
}

std::string optionName(const Option& o) { return std::string("--") + o.name; }

}  // namespace

const Option* Args::lookup(const char* name) const {
    for (const Option& o : command_->options)
        if (std::strcmp(o.name, name) == 0) return &o;
    for (const Option& o : commonOptions())
        if (std::strcmp(o.name, name) == 0) return &o;
    return nullptr;
}

Args::Args(const Command& command, const std::vector<std::string>& words, int verbosity, bool quiet)
    : command_(&command), verbosity_(verbosity), quiet_(quiet) {
    auto byLong = [&](const std::string& n) -> const Option* { return lookup(n.c_str()); };
    auto byShort = [&](char c) -> const Option* {
        for (const Option& o : command_->options)
            if (o.shortName == c) return &o;
        for (const Option& o : commonOptions())
            if (o.shortName == c) return &o;
        return nullptr;
    };
    auto record = [&](const Option* o, const std::string* value) {
        Given* g = nullptr;
        for (Given& x : given_)
            if (x.option == o) g = &x;
        if (!g) {
            given_.push_back(Given{o, 0, {}});
            g = &given_.back();
        }
        g->count++;
        if (value) g->values.push_back(*value);
    };
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); i++) {
        const std::string& w = words[i];
        if (optionsEnded || w == "-" || w.empty() || w[0] != '-') {
            operands_.push_back(w);
            continue;
        }
        if (w == "--") {
            optionsEnded = true;
            continue;
        }
        if (w.compare(0, 2, "--") == 0) {
            const size_t eq = w.find('=');
            const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const Option* o = byLong(name);
            if (!o) usage("unknown option '--" + name + "'");
            if (o->kind == Kind::Flag) {
                if (eq != std::string::npos) usage("option '" + optionName(*o) + "' takes no value");
                record(o, nullptr);
            } else if (eq != std::string::npos) {
                const std::string v = w.substr(eq + 1);
                record(o, &v);
            } else {
                if (i + 1 >= words.size()) usage("option '" + optionName(*o) + "' needs a value (" + o->arg + ")");
                record(o, &words[++i]);
            }
            continue;
        }
        // One or more one-letter options: "-v", "-vv", "-o FILE", "-oFILE".
        const Option* first = byShort(w[1]);
        if (!first && isNegativeNumber(w)) {
            operands_.push_back(w);
            continue;
        }
        for (size_t k = 1; k < w.size(); k++) {
            const Option* o = byShort(w[k]);
            if (!o) usage("unknown option '-" + std::string(1, w[k]) + "'");
            if (o->kind == Kind::Flag) {
                record(o, nullptr);
                continue;
            }
            std::string v;
            if (k + 1 < w.size()) {
                v = w.substr(k + 1);
                if (!v.empty() && v[0] == '=') v.erase(0, 1);
            } else if (i + 1 < words.size()) {
                v = words[++i];
            } else {
                usage("option '-" + std::string(1, w[k]) + "' needs a value (" + o->arg + ")");
            }
            record(o, &v);
            break;
        }
    }
    help_ = has("help");
    verbosity_ += count("verbose");
    quiet_ = quiet_ || has("quiet");
    if (help_) return;
    const int n = static_cast<int>(operands_.size());
    if (n < command_->minOperands)
        usage(std::string("missing operand") + (command_->operands && *command_->operands
                                                    ? std::string(" (") + command_->operands + ")"
                                                    : std::string()));
    if (command_->maxOperands >= 0 && n > command_->maxOperands)
        usage("unexpected operand '" + operands_[static_cast<size_t>(command_->maxOperands)] + "'");
}

const Args::Given* Args::find(const char* name) const {
    for (const Given& g : given_)
        if (std::strcmp(g.option->name, name) == 0) return &g;
    return nullptr;
}

bool Args::has(const char* name) const { return find(name) != nullptr; }

int Args::count(const char* name) const {
    const Given* g = find(name);
    return g ? g->count : 0;
}

std::string Args::value(const char* name) const {
    const Given* g = find(name);
    if (g && !g->values.empty()) return g->values.back();
    const Option* o = lookup(name);
    return o && o->defaultValue ? o->defaultValue : "";
}

const std::vector<std::string>& Args::values(const char* name) const {
    static const std::vector<std::string> kNone;
    const Given* g = find(name);
    return g ? g->values : kNone;
}

void Args::usage(const std::string& message) const {
    fail(kUsage, std::string(command_->name) + ": " + message + " (see 'tessark " + command_->name + " --help')");
}

std::string Args::choice(const char* name, const std::vector<std::string>& allowed) const {
    const std::string v = value(name);
    if (std::find(allowed.begin(), allowed.end(), v) != allowed.end()) return v;
    std::string list;
    for (size_t i = 0; i < allowed.size(); i++) list += (i ? (i + 1 == allowed.size() ? " or " : ", ") : "") + allowed[i];
    usage("--" + std::string(name) + " takes " + list + ", not '" + v + "'");
}

// ---------------------------------------------------------------- help

namespace {

// Words of `text` wrapped at `width` columns, each line indented by `indent`.
std::string wrap(const std::string& text, size_t indent, size_t width = 79) {
    std::string out, line;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
}

std::string optionHeading(const Option& o) {
    std::string h = "  ";
    if (o.shortName) h += std::string("-") + o.shortName + ", ";
    h += optionName(o);
    if (o.arg) h += std::string(" ") + o.arg;
    return h;
}

std::string optionBody(const Option& o) {
    std::string body = o.help;
    if (o.kind == Kind::List) body += " May be given more than once.";
    if (o.defaultValue) body += std::string(" Default: ") + (*o.defaultValue ? o.defaultValue : "(empty)") + ".";
    return body;
}

void appendOptions(std::string& out, const std::vector<Option>& options) {
    for (const Option& o : options) {
        out += optionHeading(o) + "\n";
        out += wrap(optionBody(o), 8);
    }
}

}  // namespace

const char* exitStatusText() {
    return "0 success (verify: every signature and confirmation valid), 1 a verification that failed, 2 a usage "
           "error, 3 an input/output or configuration error, 4 any other library error.";
}

std::string helpText(const Command& c) {
    std::string out = std::string("usage: tessark ") + c.name + " [OPTIONS]";
    if (c.operands && *c.operands) out += std::string(" ") + c.operands;
    out += "\n\n" + wrap(c.summary, 0);
    if (c.description && *c.description) {
        std::string para;
        std::istringstream in(c.description);
        for (std::string l; std::getline(in, l);) {
            if (l.empty()) {
                out += "\n" + wrap(para, 0);
                para.clear();
            } else {
                para += (para.empty() ? "" : " ") + l;
            }
        }
        if (!para.empty()) out += "\n" + wrap(para, 0);
    }
    if (!c.options.empty()) {
        out += "\nOptions:\n";
        appendOptions(out, c.options);
    }
    out += "\nCommon options:\n";
    appendOptions(out, commonOptions());
    out += "\nExamples:\n";
    for (const Example& e : c.examples) {
        out += std::string("  tessark ") + e.line + "\n";
        out += wrap(e.what, 8);
    }
    out += "\nExit status:\n" + wrap(exitStatusText(), 2);
    return out;
}

// ---------------------------------------------------------------- run

void applyConfiguration(const Args& args) {
    const int err = initConfigStore(nullptr);
    if (err != ERR_OK) {
        clearErrors();
        fail(kInputOutput, std::string("cannot apply the configuration (") + g_szGlobalConfigFile + ", " +
                               g_szPrivateConfigFile + ", ./tessark.conf): " + causeOf(err));
    }
    int level = -1;
    const int configured = ConfigItem_lookup_int("DEBUG_LEVEL", 0);
    if (args.quiet())
        level = 0;
    else if (args.verbosity() >= 2)
        level = std::max(configured, 8);
    else if (args.verbosity() == 1)
        level = std::max(configured, 4);
    else if (!ConfigItem_lookup("DEBUG_LEVEL"))
        level = 0;
    if (level >= 0) createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", std::to_string(level).c_str());
}

void note(const Args& args, const std::string& message) {
    if (!args.quiet()) std::fprintf(stderr, "tessark: %s\n", message.c_str());
}

// ---------------------------------------------------------------- inputs

namespace {

std::string tempDir() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// Makes an empty file from a mkstemp template; returns its path.
std::string makeTemp(std::string tmpl, const std::string& shownTarget) {
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) failFile(kInputOutput, "cannot write", shownTarget, std::strerror(errno));
    ::close(fd);
    return buf.data();
}

bool copyStream(int from, int to) {
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(from, block, sizeof(block));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, block + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            done += w;
        }
    }
}

}  // namespace

Input::Input(const std::string& what, const std::string& name) : name_(name), path_(name) {
    if (!isStdin()) return;
    path_ = makeTemp(tempDir() + "/tessark-in-XXXXXX", "a temporary file");
    temporary_ = true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool ok = fd >= 0 && copyStream(STDIN_FILENO, fd);
    const int saved = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) failFile(kInputOutput, "cannot read " + what, shown(), std::strerror(errno));
    if (!ok) failFile(kInputOutput, "cannot read " + what, shown(), std::strerror(saved));
}

Input::~Input() {
    if (temporary_) ::unlink(path_.c_str());
}

void requireReadable(const std::string& what, const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) failFile(kInputOutput, "cannot read " + what, file, std::strerror(errno));
    struct stat st {};
    const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (dir) failFile(kInputOutput, "cannot read " + what, file, std::strerror(EISDIR));
}

std::string readAll(const std::string& what, const std::string& file) {
    requireReadable(what, file);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) failFile(kInputOutput, "cannot read " + what, file, std::strerror(errno));
    std::string data;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof(block));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            failFile(kInputOutput, "cannot read " + what, file, std::strerror(saved));
        }
        if (n == 0) break;
        data.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

DocPtr readContainer(const Args& args, const Input& input) {
    requireReadable("container", input.path());
    const std::string reader = args.value("reader").empty() ? "sax" : args.choice("reader", {"sax", "pull"});
    SignedDoc* raw = nullptr;
    int err;
    // Nothing is cached: the commands that read this way need no content.
    if (reader == "pull")
        err = tsrkXRdrReadSignedDocFromFile(input.path().c_str(), &raw, 0);
    else
        err = tsrkSaxReadSignedDocFromFile(&raw, input.path().c_str(), 0, 0);
    DocPtr doc(raw);
    if (err || !raw) failLib("cannot read container", input.shown(), err ? err : ERR_XML_PARSE);
    return doc;
}

namespace {

bool isPem(const std::string& data) { return data.find("-----BEGIN ") != std::string::npos; }

}  // namespace

CertPtr loadCert(const std::string& what, const std::string& file) {
    const std::string data = readAll(what, file);
    X509* c = nullptr;
    int err;
    if (isPem(data)) {
        err = ReadCertificate(&c, file.c_str());
        CertPtr cert(c);
        if (err || !c) {
            clearErrors();
            failFile(kInputOutput, "cannot read " + what, file,
                     "no PEM certificate in it (" + causeOf(err ? err : ERR_CERT_READ) + ")");
        }
        return cert;
    }
    err = tsrkDecodeX509Data(&c, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    CertPtr cert(c);
    if (err || !c) {
        clearErrors();
        failFile(kInputOutput, "cannot read " + what, file, "neither a PEM nor a DER certificate");
    }
    return cert;
}

std::vector<CertPtr> loadCerts(const std::string& what, const std::vector<std::string>& files) {
    std::vector<CertPtr> out;
    for (const std::string& f : files) out.push_back(loadCert(what, f));
    return out;
}

void readSecretOption(const Args& args, const char* option, const std::string& prompt, Secret& secret) {
    const std::string source = args.value(option);
    std::string error;
    if (readSecret(source, std::string("--") + option, prompt, secret, error)) return;
    // A source that is missing or of no known kind is a usage error; one
    // that cannot be read, an input error.
    const bool known = source.rfind("env:", 0) == 0 || source.rfind("file:", 0) == 0 || source.rfind("fd:", 0) == 0;
    fail(known ? kInputOutput : kUsage, std::string(args.command().name) + ": " + error);
}

namespace {

bool isEncryptedPem(const std::string& data) {
    return data.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           data.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

}  // namespace

void checkKeyFile(const Args& args, const std::string& file, Secret& pass) {
    const std::string data = readAll("key", file);
    if (!isPem(data)) failFile(kInputOutput, "cannot read key", file, "not a PEM private key");
    const bool encrypted = isEncryptedPem(data);
    pass.wipe();
    if (encrypted) {
        if (!args.has("pass") && !::isatty(STDIN_FILENO))
            failFile(kUsage, "cannot read key", file,
                     "the key is encrypted and no password was given (give --pass SRC: pass:TEXT, env:VAR, "
                     "file:PATH or fd:N)");
        readSecretOption(args, "pass", "Password for " + file + ": ", pass);
    }
    EVP_PKEY* k = nullptr;
    const int err = ReadPrivateKey(&k, file.c_str(), pass.c_str(), FILE_FORMAT_PEM);
    KeyPtr key(k);
    if (err || !k) {
        clearErrors();
        failFile(kInputOutput, "cannot read key", file,
                 encrypted ? "wrong password (the key is encrypted)" : "no private key in it");
    }
}

Pkcs12 loadPkcs12(const Args& args, const std::string& file, Secret& pass) {
    const std::string data = readAll("PKCS#12 file", file);
    if (isPem(data)) failFile(kInputOutput, "cannot read PKCS#12 file", file, "it is a PEM file, not PKCS#12");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    PKCS12* raw = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
    std::unique_ptr<PKCS12, void (*)(PKCS12*)> p12(raw, PKCS12_free);
    if (!raw) failFile(kInputOutput, "cannot read PKCS#12 file", file, "not a PKCS#12 file");
    pass.wipe();
    if (args.has("pass") || !PKCS12_verify_mac(raw, "", 0)) {
        if (!args.has("pass") && !::isatty(STDIN_FILENO))
            failFile(kUsage, "cannot read PKCS#12 file", file,
                     "it is protected by a password and none was given (give --pass SRC: pass:TEXT, env:VAR, "
                     "file:PATH or fd:N)");
        readSecretOption(args, "pass", "Password for " + file + ": ", pass);
        if (!PKCS12_verify_mac(raw, pass.c_str(), -1))
            failFile(kInputOutput, "cannot read PKCS#12 file", file, "wrong password");
    }
    X509* c = nullptr;
    EVP_PKEY* k = nullptr;
    const int err = ReadCertificateByPKCS12(&c, file.c_str(), pass.c_str(), &k);
    Pkcs12 out{CertPtr(c), KeyPtr(k)};
    if (err) failLib("cannot read PKCS#12 file", file, err);
    return out;
}

// ---------------------------------------------------------------- outputs

Output::Output(const std::string& target, const std::vector<std::string>& inputs) : target_(target) {
    if (isStdout()) {
        temp_ = makeTemp(tempDir() + "/tessark-out-XXXXXX", shown());
        return;
    }
    struct stat out {};
    if (::stat(target.c_str(), &out) == 0) {
        for (const std::string& in : inputs) {
            struct stat st {};
            if (in != "-" && ::stat(in.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino)
                fail(kInputOutput, "output '" + target + "' is the same file as the input '" + in +
                                 "'; the program never writes over an input");
        }
        if (S_ISDIR(out.st_mode)) failFile(kInputOutput, "cannot write", target, std::strerror(EISDIR));
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    temp_ = makeTemp(dir + "/." + base + ".tessark-XXXXXX", target);
}

Output::~Output() {
    if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
    if (done_ && isStdout()) ::unlink(temp_.c_str());
}

void Output::commit() {
    if (isStdout()) {
        std::fflush(stdout);
        const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && copyStream(fd, STDOUT_FILENO);
        const int saved = errno;
        if (fd >= 0) ::close(fd);
        done_ = true;
        if (!ok) fail(kInputOutput, "cannot write (standard output): " + std::string(std::strerror(saved)));
        return;
    }
    // The file gets the mode of the one it replaces, or the usual one.
    struct stat old {};
    mode_t mode;
    if (::stat(target_.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::fsync(fd) != 0 && errno != EINVAL) {
            const int saved = errno;
            ::close(fd);
            failFile(kInputOutput, "cannot write", target_, std::strerror(saved));
        }
        ::close(fd);
    }
    ::chmod(temp_.c_str(), mode);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) failFile(kInputOutput, "cannot write", target_, std::strerror(errno));
    done_ = true;
}

std::unique_ptr<Output> containerOutput(const Args& args, const Input& container, std::vector<std::string> inputs) {
    if (args.has("output")) {
        inputs.push_back(container.path());
        return std::make_unique<Output>(args.value("output"), inputs);
    }
    if (container.isStdin()) args.usage("a container read from standard input needs -o FILE ('-' for standard output)");
    return std::make_unique<Output>(container.name(), inputs);
}

void writeContainer(SignedDoc* doc, const std::string& from, Output& out) {
    const int err = createSignedDoc(doc, from.empty() ? nullptr : from.c_str(), out.path().c_str());
    if (err) failLib("cannot write container", out.shown(), err);
    out.commit();
}

// ---------------------------------------------------------------- text

std::string printable(const char* s) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; p++) {
        const unsigned char c = *p;
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string isoTime(time_t t) {
    struct tm tm {};
    if (!::gmtime_r(&t, &tm)) return std::string();
    char buf[32];
    if (std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return std::string();
    return buf;
}

namespace {

// A time stamp that says its own offset from UTC: "YYYY-MM-DDThh:mm:ssZ",
// "YYYY-MM-DDThh:mm:ss+hh:mm" or, as version 1.0 writes it,
// "YYYY.MM.DDThh:mm:ss+hh:mm" (the offset may have three digits).
bool parseWithOffset(const char* s, time_t& out) {
    int f[6] = {0, 0, 0, 0, 0, 0};
    char sep1 = 0, sep2 = 0;
    int used = 0;
    if (std::sscanf(s, "%4d%c%2d%c%2dT%2d:%2d:%2d%n", &f[0], &sep1, &f[1], &sep2, &f[2], &f[3], &f[4], &f[5], &used) != 8)
        return false;
    if (sep1 != sep2 || (sep1 != '-' && sep1 != '.')) return false;
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 60) return false;
    const char* rest = s + used;
    long offset = 0;
    if (std::strcmp(rest, "Z") == 0) {
        offset = 0;
    } else if ((rest[0] == '+' || rest[0] == '-') && std::isdigit(static_cast<unsigned char>(rest[1]))) {
        int hours = 0, minutes = 0, n = 0;
        if (std::sscanf(rest + 1, "%3d:%2d%n", &hours, &minutes, &n) != 2 || rest[1 + n] != '\0' || hours > 14 ||
            minutes > 59)
            return false;
        offset = (hours * 60L + minutes) * 60L * (rest[0] == '-' ? -1 : 1);
    } else {
        return false;
    }
    struct tm tm {};
    tm.tm_year = f[0] - 1900;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    out = ::timegm(&tm) - offset;
    return true;
}

}  // namespace

std::string isoTime(const SignedDoc* doc, const char* stamp) {
    if (!stamp || !*stamp) return std::string();
    time_t own = 0;
    if (parseWithOffset(stamp, own)) return isoTime(own);
    const time_t t = convertStringToTimeT(doc, stamp);
    if (t == 0) {
        clearErrors();
        return std::string();
    }
    return isoTime(t);
}

namespace {

std::string bufText(int (*get)(X509*, TessarkMemBuf*), X509* cert) {
    if (!cert) return std::string();
    TessarkMemBuf b = {nullptr, 0};
    std::string out;
    if (get(cert, &b) == ERR_OK && b.pMem) out.assign(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen));
    tsrkMemBuf_free(&b);
    clearErrors();
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

}  // namespace

std::string subjectOf(X509* cert) { return bufText(tsrkCertGetSubjectDN, cert); }
std::string commonNameOf(X509* cert) { return bufText(tsrkCertGetSubjectCN, cert); }

std::string serialOf(X509* cert) {
    if (!cert) return std::string();
    char serial[200] = {0};
    if (ReadCertSerialNumber(serial, sizeof(serial), cert) != ERR_OK) {
        clearErrors();
        return std::string();
    }
    return serial;
}

std::string hexOf(const void* data, long len) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (long i = 0; p && i < len; i++) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------- JSON

namespace {

// The length of the UTF-8 sequence at p (at most n bytes), 0 when invalid.
size_t utf8Length(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    size_t len;
    unsigned long cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    const unsigned long minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string Json::quote(const std::string& s) {
    static const char* const kHex = "0123456789abcdef";
    std::string out = "\"";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c >= 0x80) {
            const size_t len = utf8Length(p + i, n - i);
            if (len == 0) {
                out += "\\ufffd";
                i++;
                continue;
            }
            out.append(s, i, len);
            i += len;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        i++;
    }
    return out + "\"";
}

void Json::prefix(const char* key) {
    if (!first_.empty()) {
        if (!first_.back()) out_ += ",";
        first_.back() = false;
        out_ += "\n" + std::string(first_.size() * 2, ' ');
    }
    if (key) out_ += quote(key) + ": ";
}

Json& Json::beginObject(const char* key) {
    prefix(key);
    out_ += "{";
    first_.push_back(true);
    return *this;
}

Json& Json::endObject() {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) out_ += "\n" + std::string(first_.size() * 2, ' ');
    out_ += "}";
    return *this;
}

Json& Json::beginArray(const char* key) {
    prefix(key);
    out_ += "[";
    first_.push_back(true);
    return *this;
}

Json& Json::endArray() {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) out_ += "\n" + std::string(first_.size() * 2, ' ');
    out_ += "]";
    return *this;
}

Json& Json::field(const char* key, const std::string& value) {
    prefix(key);
    out_ += quote(value);
    return *this;
}

Json& Json::field(const char* key, const char* value) {
    if (!value) return null(key);
    return field(key, std::string(value));
}

Json& Json::field(const char* key, long long value) {
    prefix(key);
    out_ += std::to_string(value);
    return *this;
}

Json& Json::field(const char* key, bool value) {
    prefix(key);
    out_ += value ? "true" : "false";
    return *this;
}

Json& Json::null(const char* key) {
    prefix(key);
    out_ += "null";
    return *this;
}

Json& Json::fieldOrNull(const char* key, const std::string& value) {
    return value.empty() ? null(key) : field(key, value);
}

void Json::print(FILE* to) const {
    std::fwrite(out_.data(), 1, out_.size(), to);
    std::fputc('\n', to);
}

}  // namespace cli
