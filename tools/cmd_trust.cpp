// Subcommand trust: shows the trust configuration (the configured CAs with
// the chain each builds, the OCSP responders with their certificates,
// validity and URL) and reports every gap or broken entry by the key that
// causes it. Administrators run it after editing the configuration.
#include <tessark/tessark.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "trust_ops.h"

namespace {

using cli::CertPtr;

// One finding: the configuration key blamed and the text printed after it. Problems are reported
// in the order the checks add them.
struct Problem {
    std::string key, text;
};

// One configured certificate file.
struct CertEntry {
    std::string key;      // the configuration key that names it
    std::string file;     // the file read
    std::string subject;  // subject common name
    std::string serial;
    std::string notBefore, notAfter;
    // Owns the certificate once it is read. It stays null when the file was missing or held no
    // certificate, and both printers skip such entries.
    CertPtr cert;
};

// One CA_CERT_<n> slot. It is kept even when its keys are missing, so the report still lists it. n
// is 1-based and rebuilds the key names on output.
struct CaEntry {
    int n = 0;
    std::string cn;
    CertEntry cert;
    std::vector<std::string> chain;  // subject common names, top first
};

// One responder slot. cn and hash come from _CN and _HASH, and ca comes from _CA. url comes from
// _URL or, when ownUrl is false, from the default URL. certs holds the base key and then each _<m>
// key in order.
struct ResponderEntry {
    int n = 0;
    std::string cn, hash, ca, url;
    bool ownUrl = false;
    std::vector<CertEntry> certs;
};

// Collects what checkCAs, checkResponders and checkRequests find, in that order. An empty problems
// list is what the printers call sound and what makes the command exit with kOk.
struct Report {
    std::string config;
    std::vector<CaEntry> cas;
    std::vector<ResponderEntry> responders;
    std::string defaultUrl;
    std::vector<Problem> problems;
};

// Builds key names such as caKey(2, "_CN") = "CA_CERT_2_CN". The suffix defaults to empty, which
// gives the certificate key itself.
std::string caKey(int n, const char* suffix = "") { return "CA_CERT_" + std::to_string(n) + suffix; }
std::string responderKey(int n, const char* suffix = "") {
    return "TESSARK_OCSP_RESPONDER_CERT_" + std::to_string(n) + suffix;
}

// Leaves value untouched when the key is absent, so a caller's earlier value survives. A key that
// is present but empty still counts as found.
bool lookup(const std::string& key, std::string& value) {
    const char* v = ConfigItem_lookup(key.c_str());
    if (!v) return false;
    value = v;
    return true;
}

// Formats a library code as "error N - text" for problem messages.
std::string errorText(int code) { return "error " + std::to_string(code) + " - " + getErrorString(code); }

// Returns an empty string when the library call fails or gives no bytes. The buffer is released on
// every path.
std::string subjectCN(X509* cert) {
    TessarkMemBuf b = {nullptr, 0};
    std::string out;
    if (tsrkCertGetSubjectCN(cert, &b) == 0 && b.pMem) out.assign(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen));
    tsrkMemBuf_free(&b);
    return out;
}

std::string issuerCN(X509* cert) {
    TessarkMemBuf b = {nullptr, 0};
    std::string out;
    if (tsrkCertGetIssuerCN(cert, &b) == 0 && b.pMem) out.assign(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen));
    tsrkMemBuf_free(&b);
    return out;
}

// Returns the Base64 of the SHA-1 digest of the certificate's public key, the form compared with a
// responder's _HASH key. A 20-byte digest encodes to 28 characters, well inside the 64-byte
// buffer. Returns empty when the digest cannot be taken.
std::string keyHash(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_pubkey_digest(cert, EVP_sha1(), md, &len) != 1) return std::string();
    unsigned char text[64] = {0};
    const int n = EVP_EncodeBlock(text, md, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(text), n > 0 ? static_cast<size_t>(n) : 0);
}

// Reads the certificate file that `key` names, as the library resolves it
// (the name itself, else joined to CA_CERT_PATH); every fault is a problem
// of that key. False when no certificate was read.
bool readConfiguredCert(Report& r, const std::string& key, const std::string& name, CertEntry& out) {
    out.key = key;
    std::string file = name;
    // An absolute name that does not exist is reported as it is and never retried under
    // CA_CERT_PATH.
    if (!checkFileExists(name.c_str()) && !name.empty() && name[0] == '/') {
        r.problems.push_back({key, "file '" + name + "' not found"});
        return false;
    }
    // A relative name not found from the working directory is tried under CA_CERT_PATH. For
    // example, "root.pem" with CA_CERT_PATH "/etc/ca" becomes "/etc/ca/root.pem".
    if (!checkFileExists(name.c_str())) {
        std::string dir;
        if (!lookup("CA_CERT_PATH", dir)) {
            r.problems.push_back({key, "file '" + name + "' not found, and CA_CERT_PATH is not set"});
            return false;
        }
        file = dir + "/" + name;
        if (!checkFileExists(file.c_str())) {
            r.problems.push_back({key, "file '" + file + "' not found"});
            return false;
        }
    }
    out.file = file;
    X509* raw = nullptr;
    const int err = ReadCertificate(&raw, file.c_str());
    // The library's error queue is emptied after the read, so a fault here does not surface in a
    // later check.
    clearErrors();
    if (err || !raw) {
        r.problems.push_back({key, "file '" + file + "' holds no PEM certificate"});
        return false;
    }
    out.cert.reset(raw);
    out.subject = subjectCN(raw);
    // The serial stays empty when it cannot be read. The buffer size is passed to the library as
    // the limit.
    char serial[101] = {0};
    if (ReadCertSerialNumber(serial, sizeof serial, raw) == 0) out.serial = serial;
    char from[40] = {0}, to[40] = {0};
    time_t2str(getCertNotBeforeTimeT(raw), from, sizeof from);
    time_t2str(getCertNotAfterTimeT(raw), to, sizeof to);
    out.notBefore = from;
    out.notAfter = to;
    const time_t now = std::time(nullptr);
    // A readable but invalid certificate still returns true with a problem added, so the chain
    // check and the listing can use it.
    if (isCertValid(raw, now) != 0) {
        clearErrors();
        // A certificate past notAfter is reported as expired. Any other invalidity is reported as
        // not yet valid, quoting notBefore.
        if (getCertNotAfterTimeT(raw) < now)
            r.problems.push_back({key, "certificate '" + out.subject + "' expired on " + out.notAfter});
        else
            r.problems.push_back({key, "certificate '" + out.subject + "' is not valid before " + out.notBefore});
    }
    return true;
}

// `child` verifies with the key of `ca` (of any key type).
bool signedBy(X509* child, X509* ca) {
    // X509_get0_pubkey keeps ownership with the certificate, so the key is not freed here. The
    // OpenSSL error queue is cleared whether or not verification succeeds.
    EVP_PKEY* key = X509_get0_pubkey(ca);
    const bool ok = key && X509_verify(child, key) == 1;
    ERR_clear_error();
    return ok;
}

// Why the chain of CA entry `ca` could not be built, for the report.
std::string chainFault(const Report& r, const CaEntry& ca, int err) {
    // Works from this certificate's issuer name and tries causes in turn: no CA of that name; an
    // error other than a wrong issuer; no CA of that name whose key signed; a certificate naming
    // itself without a self-signature; otherwise a loop or an overlong chain.
    const std::string up = issuerCN(ca.cert.cert.get());
    int idx = 0;
    // A lookup that succeeds but leaves idx at 0 is taken to mean no configured CA has that name.
    if (findCAindexByCN(&idx, up.c_str()) == 0 && idx == 0)
        return "its issuer '" + up + "' matches no configured CA: the chain does not reach a self-signed root";
    clearErrors();
    if (err != ERR_CERT_ISSUER) return "the chain cannot be built: " + errorText(err);
    std::string keys;
    bool signedByOne = false;
    // Lists every readable configured CA carrying the issuer's name, e.g. "CA_CERT_1, CA_CERT_3"
    // when two entries share it. It also notes whether any of their keys signed this certificate.
    for (const CaEntry& other : r.cas) {
        if (other.cn != up || !other.cert.cert) continue;
        keys += (keys.empty() ? "" : ", ") + caKey(other.n);
        if (signedBy(ca.cert.cert.get(), other.cert.cert.get())) signedByOne = true;
    }
    if (!signedByOne)
        return "not signed by the configured CA named '" + up + "' (" + (keys.empty() ? "none readable" : keys) +
               "): the chain does not reach a self-signed root";
    if (up == ca.cn) return "names itself as issuer but did not sign itself: not a self-signed root";
    return "the chain above '" + up + "' loops or does not reach a self-signed root within " +
           std::to_string(TSRK_MAX_CA_CHAIN) + " certificates";
}

// Reads every CA before building any chain, because a chain may run through a CA listed later in
// the configuration.
void checkCAs(Report& r) {
    std::string count;
    if (!lookup("CA_CERTS", count)) {
        r.problems.push_back({"CA_CERTS", "missing: no CA is configured"});
        return;
    }
    // atoi gives 0 for text that is not a number, so "x" is reported like "0". A negative count
    // reads no entries.
    const int n = std::atoi(count.c_str());
    if (n <= 0) r.problems.push_back({"CA_CERTS", "'" + count + "': no CA is configured"});
    for (int i = 1; i <= n; ++i) {
        CaEntry ca;
        ca.n = i;
        // Missing keys are reported, but the entry is still kept, so the numbering in the report
        // matches the configuration.
        if (!lookup(caKey(i, "_CN"), ca.cn)) r.problems.push_back({caKey(i, "_CN"), "missing"});
        std::string name;
        if (!lookup(caKey(i), name)) r.problems.push_back({caKey(i), "missing"});
        else readConfiguredCert(r, caKey(i), name, ca.cert);
        // The name is compared only when both the _CN value and a readable certificate exist, so
        // one gap is not reported twice.
        if (ca.cert.cert && !ca.cn.empty() && ca.cert.subject != ca.cn)
            r.problems.push_back({caKey(i, "_CN"), "'" + ca.cn + "' is not the common name of its certificate ('" +
                                                       ca.cert.subject + "')"});
        r.cas.push_back(std::move(ca));
    }
    // The chains, once every CA is read.
    for (CaEntry& ca : r.cas) {
        // An entry whose certificate could not be read already has a problem and builds no chain.
        if (!ca.cert.cert) continue;
        // The chain of its issuer, with room left for itself unless it is
        // a root.
        X509* chain[TSRK_MAX_CA_CHAIN + 1] = {nullptr};
        // A certificate whose issuer and subject names match is treated as a root and may fill the
        // whole array. Any other certificate leaves one slot free for itself.
        const bool root = issuerCN(ca.cert.cert.get()) == ca.cert.subject;
        int last = root ? TSRK_MAX_CA_CHAIN : TSRK_MAX_CA_CHAIN - 1;
        char issuer[256] = {0};
        // last goes in as the highest index to fill and comes back as the index of the final entry
        // filled.
        const int err = tsrkFindCaChainForCert(ca.cert.cert.get(), chain, &last, issuer, sizeof issuer);
        clearErrors();
        if (err == 0) {
            // Copies names up to last, stopping early at the first empty slot. The list runs top
            // first.
            for (int k = 0; k <= last && chain[k]; ++k) ca.chain.push_back(subjectCN(chain[k]));
            if (last < 0 || !chain[last] || X509_cmp(chain[last], ca.cert.cert.get()) != 0)
                ca.chain.push_back(ca.cert.subject);
        } else {
            // A chain that cannot be built is blamed on the CA's certificate key, with chainFault
            // explaining why.
            r.problems.push_back({caKey(ca.n), chainFault(r, ca, err)});
        }
        // Frees every slot, including those tsrkFindCaChainForCert filled; X509_free ignores the
        // null ones.
        for (X509* c : chain) X509_free(c);
    }
}

void checkResponders(Report& r) {
    // Read first, because every responder without its own _URL falls back to this value.
    lookup("TESSARK_OCSP_URL", r.defaultUrl);
    std::string count;
    if (!lookup("TESSARK_OCSP_RESPONDER_CERTS", count)) {
        r.problems.push_back({"TESSARK_OCSP_RESPONDER_CERTS", "missing: no OCSP responder is configured"});
        return;
    }
    const int n = std::atoi(count.c_str());
    if (n <= 0) r.problems.push_back({"TESSARK_OCSP_RESPONDER_CERTS", "'" + count + "': no OCSP responder is configured"});
    for (int j = 1; j <= n; ++j) {
        ResponderEntry e;
        e.n = j;
        // A responder is identified by name or by key hash. Only both being missing is a problem.
        const bool byName = lookup(responderKey(j, "_CN"), e.cn);
        const bool byHash = lookup(responderKey(j, "_HASH"), e.hash);
        if (!byName && !byHash) r.problems.push_back({responderKey(j, "_CN"), "missing, and so is " + responderKey(j, "_HASH")});
        CertPtr caCert;
        if (!lookup(responderKey(j, "_CA"), e.ca)) {
            r.problems.push_back({responderKey(j, "_CA"), "missing"});
        } else {
            X509* raw = nullptr;
            int idx = 0;
            // The _CA name is checked against the configured CAs. Its certificate is loaded only
            // when the name is known, and then serves for the issuer check below.
            if (findCAindexByCN(&idx, e.ca.c_str()) == 0 && idx == 0)
                r.problems.push_back({responderKey(j, "_CA"), "'" + e.ca + "' matches no configured CA"});
            else if (findCAForCN(&raw, e.ca.c_str()) == 0)
                caCert.reset(raw);
            clearErrors();
        }
        e.ownUrl = lookup(responderKey(j, "_URL"), e.url);
        if (!e.ownUrl) {
            e.url = r.defaultUrl;
            if (e.url.empty()) r.problems.push_back({responderKey(j, "_URL"), "missing, and TESSARK_OCSP_URL is not set"});
        }
        // Reads the base key, then _1, _2 and so on, stopping at the first absent key. With
        // ..._CERT_1 and ..._CERT_1_2 set but no ..._CERT_1_1, the _2 certificate is never read.
        for (int m = 0;; ++m) {
            const std::string key = m == 0 ? responderKey(j) : responderKey(j) + "_" + std::to_string(m);
            std::string name;
            if (!lookup(key, name)) {
                if (m == 0) r.problems.push_back({key, "missing: no certificate for this responder"});
                break;
            }
            CertEntry c;
            if (readConfiguredCert(r, key, name, c)) {
                // The name decides when _CN is set. The key hash is compared only when there is no
                // _CN.
                if (byName && c.subject != e.cn)
                    r.problems.push_back({key, "certificate '" + c.subject + "' is not the responder '" + e.cn + "'"});
                else if (!byName && byHash && keyHash(c.cert.get()) != e.hash)
                    r.problems.push_back({key, "the key hash of certificate '" + c.subject + "' is not " + responderKey(j, "_HASH")});
                // Skipped when the CA certificate could not be loaded, which already has its own
                // problem.
                if (caCert && !signedBy(c.cert.get(), caCert.get()))
                    r.problems.push_back({key, "certificate '" + c.subject + "' was not issued by '" + e.ca + "'"});
            }
            // Entries that could not be read are kept too; both printers leave out those without a
            // certificate.
            e.certs.push_back(std::move(c));
        }
        r.responders.push_back(std::move(e));
    }
}

// The token that signs requests opens with its password and holds a
// certificate that is valid now.
void checkToken(Report& r, const std::string& file) {
    // Without TESSARK_PKCS_PASSWD the token is tried with an empty password, and a failure is then
    // blamed on TESSARK_PKCS_FILE.
    std::string pass;
    const bool havePass = lookup("TESSARK_PKCS_PASSWD", pass);
    X509* rawCert = nullptr;
    EVP_PKEY* rawKey = nullptr;
    const int err = ReadCertificateByPKCS12(&rawCert, file.c_str(), pass.c_str(), &rawKey);
    CertPtr cert(rawCert);
    // Only the certificate is examined; the private key is released at once.
    EVP_PKEY_free(rawKey);
    clearErrors();
    if (err) {
        r.problems.push_back({havePass ? "TESSARK_PKCS_PASSWD" : "TESSARK_PKCS_FILE",
                              "'" + file + "' cannot be opened" + (havePass ? " with this password" : " without a password") +
                                  ": " + errorText(err)});
        return;
    }
    // The message quotes the end of validity whichever way the certificate is invalid.
    if (isCertValid(cert.get(), std::time(nullptr)) != 0) {
        char to[40] = {0};
        time_t2str(getCertNotAfterTimeT(cert.get()), to, sizeof to);
        r.problems.push_back({"TESSARK_PKCS_FILE", "the certificate in '" + file + "' is not valid now (until " + to + ")"});
    }
    clearErrors();
}

void checkRequests(Report& r) {
    // Both flags count as true when unset, so a configuration without SIGN_OCSP still needs a
    // readable token.
    if (ConfigItem_lookup_bool("SIGN_OCSP", 1)) {
        std::string file;
        if (!lookup("TESSARK_PKCS_FILE", file))
            r.problems.push_back({"TESSARK_PKCS_FILE", "missing, and SIGN_OCSP is true (the default)"});
        else if (!checkFileExists(file.c_str()))
            r.problems.push_back({"TESSARK_PKCS_FILE", "file '" + file + "' not found"});
        else
            checkToken(r, file);
    }
    // Host and port are each required, and each missing one gets its own problem.
    if (ConfigItem_lookup_bool("USE_PROXY", 1)) {
        std::string v;
        for (const char* key : {"TESSARK_PROXY_HOST", "TESSARK_PROXY_PORT"})
            if (!lookup(key, v)) r.problems.push_back({key, "missing, and USE_PROXY is true (the default)"});
    }
    clearErrors();
}

// ---------------------------------------------------------------- output

void certJson(cli::Json& j, const char* name, const CertEntry& c) {
    // An unread certificate is written as JSON null rather than as an object with empty fields.
    if (!c.cert) {
        j.null(name);
        return;
    }
    j.beginObject(name)
        .field("key", c.key)
        .field("file", c.file)
        .field("subject", c.subject)
        .field("serial", c.serial)
        .field("notBefore", c.notBefore)
        .field("notAfter", c.notAfter)
        .endObject();
}

// Writes one object holding config, cas, responders, defaultUrl, problems, and a sound flag that
// is true exactly when problems is empty.
void printJson(const Report& r) {
    cli::Json j;
    j.beginObject().field("config", r.config).beginArray("cas");
    for (const CaEntry& ca : r.cas) {
        j.beginObject().field("key", caKey(ca.n)).field("cn", ca.cn);
        certJson(j, "certificate", ca.cert);
        j.beginArray("chain");
        for (const std::string& s : ca.chain) j.value(s);
        j.endArray().endObject();
    }
    j.endArray().beginArray("responders");
    for (const ResponderEntry& e : r.responders) {
        // Absent values become null through fieldOrNull, so a responder keyed only by hash shows
        // cn as null.
        j.beginObject()
            .field("key", responderKey(e.n))
            .fieldOrNull("cn", e.cn)
            .fieldOrNull("hash", e.hash)
            .fieldOrNull("ca", e.ca)
            .fieldOrNull("url", e.url)
            .beginArray("certificates");
        // Certificates that were not read appear only among the problems, not in this array.
        for (const CertEntry& c : e.certs)
            if (c.cert) certJson(j, nullptr, c);
        j.endArray().endObject();
    }
    j.endArray().fieldOrNull("defaultUrl", r.defaultUrl).beginArray("problems");
    for (const Problem& p : r.problems) j.beginObject().field("key", p.key).field("problem", p.text).endObject();
    j.endArray().field("sound", r.problems.empty()).endObject();
    j.print();
}

// Prints nothing for an unread certificate. The subject is passed through cli::printable before
// display.
void printCert(const CertEntry& c, const char* indent) {
    if (!c.cert) return;
    std::printf("%s%s: %s\n%s  subject %s, serial %s, valid %s to %s\n", indent, c.key.c_str(), c.file.c_str(), indent,
                cli::printable(c.subject.c_str()).c_str(), c.serial.c_str(), c.notBefore.c_str(), c.notAfter.c_str());
}

void printText(const Report& r) {
    std::printf("configuration: %s\n\nCAs:\n", r.config.c_str());
    if (r.cas.empty()) std::printf("  (none)\n");
    for (const CaEntry& ca : r.cas) {
        std::printf("  %s \"%s\"\n", caKey(ca.n).c_str(), cli::printable(ca.cn.c_str()).c_str());
        printCert(ca.cert, "    ");
        if (!ca.chain.empty()) {
            std::string chain;
            // Joins the names top first with " > ", e.g. "Root > Issuing CA".
            for (const std::string& s : ca.chain) chain += (chain.empty() ? "" : " > ") + s;
            std::printf("    chain: %s\n", cli::printable(chain.c_str()).c_str());
        }
    }
    std::printf("\nOCSP responders:\n");
    if (r.responders.empty()) std::printf("  (none)\n");
    for (const ResponderEntry& e : r.responders) {
        // A responder without _CN is shown by its key hash. A URL taken from TESSARK_OCSP_URL is
        // marked as the default.
        std::printf("  %s %s \"%s\", CA \"%s\"\n    URL: %s%s\n", responderKey(e.n).c_str(),
                    e.cn.empty() ? "key hash" : "name", cli::printable((e.cn.empty() ? e.hash : e.cn).c_str()).c_str(),
                    cli::printable(e.ca.c_str()).c_str(), e.url.empty() ? "(none)" : e.url.c_str(),
                    e.ownUrl ? "" : " (the default)");
        for (const CertEntry& c : e.certs) printCert(c, "    ");
    }
    std::printf("\ndefault OCSP URL: %s\n", r.defaultUrl.empty() ? "(none)" : r.defaultUrl.c_str());
    if (r.problems.empty()) {
        std::printf("\nthe configuration is sound\n");
        return;
    }
    // Matches the noun to the count: "1 problem", "2 problems".
    std::printf("\n%zu problem%s:\n", r.problems.size(), r.problems.size() == 1 ? "" : "s");
    for (const Problem& p : r.problems)
        std::printf("  %s: %s\n", p.key.c_str(), cli::printable(p.text.c_str()).c_str());
}

// Uses the configuration already loaded or, with --config, only the named file. It then runs the
// three checks in order, prints the report, and turns any problem into a failing exit status.
int runTrust(const cli::Args& args) {
    std::string shown = "the configuration files (" + std::string(g_szGlobalConfigFile) + ", " +
                        std::string(g_szPrivateConfigFile) + ", ./tessark.conf)";
    if (args.has("config")) {
        // Only the file named is read: one that is not there is an error,
        // never a fall-back to the usual files.
        const std::string file = args.value("config");
        cli::requireReadable("configuration", file);
        // The store is emptied before the named file is loaded, so nothing from the usual files
        // remains in it.
        cleanupConfigStore(nullptr);
        const int err = initConfigStore(file.c_str());
        if (err) {
            clearErrors();
            cli::failLib("cannot read configuration", file, err);
        }
        // Gives DEBUG_LEVEL the value 0 when the named file does not set it.
        if (!ConfigItem_lookup("DEBUG_LEVEL")) createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "0");
        shown = file;
    }
    Report r;
    r.config = shown;
    checkCAs(r);
    checkResponders(r);
    checkRequests(r);
    if (args.has("json"))
        printJson(r);
    else
        printText(r);
    return r.problems.empty() ? cli::kOk : cli::kVerifyFailed;
}

}  // namespace

namespace cmd {

// Help text, options and examples for the trust subcommand; runTrust handles it.
const cli::Command trust = {
    "trust", "Show the trust configuration and report every gap or broken entry.", "", 0, 0,
    "Lists the CAs of the configuration (CA_CERTS, CA_CERT_<n>_CN, CA_CERT_<n>, CA_CERT_PATH) with the chain each "
    "builds up to its self-signed root, the OCSP responders (TESSARK_OCSP_RESPONDER_CERT_<n> and its _CN, _HASH, "
    "_CA, _URL and _<m> keys) with their certificates, validity and URL, and the default URL "
    "(TESSARK_OCSP_URL). Then reports every gap or broken entry by the key that causes it: a missing key or file, "
    "a file that holds no certificate, a CA name that matches no configured CA or is not its certificate's, a "
    "chain that does not reach a self-signed root (a CA of the right name whose key did not sign, a loop, more "
    "than 10 certificates), an expired certificate, a responder certificate that is not the responder's or not "
    "issued by its CA, a missing URL, and token or proxy settings that requests would need (SIGN_OCSP, "
    "TESSARK_PKCS_FILE, TESSARK_PKCS_PASSWD, USE_PROXY, TESSARK_PROXY_HOST, TESSARK_PROXY_PORT).\n"
    "\n"
    "These settings are what verify without --ca and --responder, notarize without --url and sign --pkcs11 "
    "--confirm work with. The exit status is 0 for a sound configuration, 1 when a problem was found.",
    {
        {"config", 0, cli::Kind::Value, "FILE", nullptr,
         "Read only this configuration file instead of the usual ones."},
        {"json", 0, cli::Kind::Flag, nullptr, nullptr,
         "Print one JSON document on standard output (see docs/cli-json.md)."},
    },
    {{"trust", "checks the configuration the other commands use"},
     {"trust --config /etc/tessark.conf.new", "checks an edited file before it is put in place"}},
    runTrust};

}  // namespace cmd

// ---------------------------------------------------------------- fallbacks

ConfigVerdict verifyFromConfiguration(SignedDoc* doc, SignatureInfo* sig, const char* file, FilePath* paths,
                                      int nPaths) {
    // Runs three stages in order and stops at the first that fails: find the signer's CA, verify
    // the signature with it, then verify the stored confirmation. signatureMade and
    // confirmationMade record how far it got.
    ConfigVerdict v;
    X509* raw = nullptr;
    // A nonzero result from the CA search ends the check here. The CA found is owned by ca and
    // freed on every return.
    v.issuer = findCAForCertificate(&raw, tsrkSigInfo_GetSignersCert(sig));
    cli::CertPtr ca(raw);
    if (v.issuer) return v;
    v.signatureMade = true;
    v.signature = verifySignatureInfoCERT(doc, sig, ca.get(), file, 1, paths, nPaths);
    if (v.signature) return v;
    v.confirmationMade = true;
    NotaryInfo* notary = getNotaryWithSigId(doc, sig->szId);
    // A signature with no confirmation of its Id yields ERR_NO_OCSP without calling verifyNotary.
    v.confirmation = notary ? verifyNotary(doc, sig, notary) : ERR_NO_OCSP;
    return v;
}

void signAndConfirmWithCard(const cli::Args& args, SignedDoc* doc, const cli::Input& input, int slot,
                            const char* pin) {
    const std::vector<std::string>& roles = args.values("role");
    if (roles.size() > 1) args.usage("--confirm takes at most one --role");
    // The slot reaches signDocument through the private configuration item TESSARK_SIGNATURE_SLOT.
    const int err0 = createOrReplacePrivateConfigItem(nullptr, "TESSARK_SIGNATURE_SLOT", std::to_string(slot).c_str());
    if (err0) cli::failCode("cannot use slot " + std::to_string(slot), err0);
    const std::string city = args.value("city"), state = args.value("state"), zip = args.value("zip"),
                      country = args.value("country");
    // Empty options become null, so signDocument receives them as absent.
    auto opt = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
    SignatureInfo* sig = nullptr;
    const int err = signDocument(doc, &sig, pin, roles.empty() ? nullptr : roles.front().c_str(), opt(city),
                                 opt(state), opt(zip), opt(country));
    // An error with no signature means signing itself failed. An error with a signature means the
    // confirmation step failed, which is handled below.
    if (err && !sig)
        cli::failLib("cannot sign '" + input.shown() + "' with", "the card in slot " + std::to_string(slot), err);
    // Errors saying the OCSP answer is not trusted map to kVerifyFailed; any other code keeps the
    // status cli::statusOf gives it.
    if (err) {
        // Not written: a signature without its checked confirmation is not
        // what --confirm asked for.
        cli::fail(err == ERR_OCSP_NOT_TRUSTED || err == ERR_OCSP_RESP_NOT_TRUSTED || err == ERR_OCSP_WRONG_RESPID
                      ? cli::kVerifyFailed
                      : cli::statusOf(err),
                  "cannot confirm the new signature of '" + input.shown() + "' (nothing written): " +
                      cli::causeOf(err) + "; see 'tessark trust'");
    }
}
