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

struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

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
    CertPtr cert;
};

struct CaEntry {
    int n = 0;
    std::string cn;
    CertEntry cert;
    std::vector<std::string> chain;  // subject common names, top first
};

struct ResponderEntry {
    int n = 0;
    std::string cn, hash, ca, url;
    bool ownUrl = false;
    std::vector<CertEntry> certs;
};

struct Report {
    std::string config;
    std::vector<CaEntry> cas;
    std::vector<ResponderEntry> responders;
    std::string defaultUrl;
    std::vector<Problem> problems;
};

std::string caKey(int n, const char* suffix = "") { return "CA_CERT_" + std::to_string(n) + suffix; }
std::string responderKey(int n, const char* suffix = "") {
    return "TESSARK_OCSP_RESPONDER_CERT_" + std::to_string(n) + suffix;
}

bool lookup(const std::string& key, std::string& value) {
    const char* v = ConfigItem_lookup(key.c_str());
    if (!v) return false;
    value = v;
    return true;
}

std::string errorText(int code) { return "error " + std::to_string(code) + " - " + getErrorString(code); }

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
    if (!checkFileExists(name.c_str()) && !name.empty() && name[0] == '/') {
        r.problems.push_back({key, "file '" + name + "' not found"});
        return false;
    }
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
    clearErrors();
    if (err || !raw) {
        r.problems.push_back({key, "file '" + file + "' holds no PEM certificate"});
        return false;
    }
    out.cert.reset(raw);
    out.subject = subjectCN(raw);
    char serial[101] = {0};
    if (ReadCertSerialNumber(serial, sizeof serial, raw) == 0) out.serial = serial;
    char from[40] = {0}, to[40] = {0};
    time_t2str(getCertNotBeforeTimeT(raw), from, sizeof from);
    time_t2str(getCertNotAfterTimeT(raw), to, sizeof to);
    out.notBefore = from;
    out.notAfter = to;
    const time_t now = std::time(nullptr);
    if (isCertValid(raw, now) != 0) {
        clearErrors();
        if (getCertNotAfterTimeT(raw) < now)
            r.problems.push_back({key, "certificate '" + out.subject + "' expired on " + out.notAfter});
        else
            r.problems.push_back({key, "certificate '" + out.subject + "' is not valid before " + out.notBefore});
    }
    return true;
}

// `child` verifies with the key of `ca` (of any key type).
bool signedBy(X509* child, X509* ca) {
    EVP_PKEY* key = X509_get0_pubkey(ca);
    const bool ok = key && X509_verify(child, key) == 1;
    ERR_clear_error();
    return ok;
}

// Why the chain of CA entry `ca` could not be built, for the report.
std::string chainFault(const Report& r, const CaEntry& ca, int err) {
    const std::string up = issuerCN(ca.cert.cert.get());
    int idx = 0;
    if (findCAindexByCN(&idx, up.c_str()) == 0 && idx == 0)
        return "its issuer '" + up + "' matches no configured CA: the chain does not reach a self-signed root";
    clearErrors();
    if (err != ERR_CERT_ISSUER) return "the chain cannot be built: " + errorText(err);
    std::string keys;
    bool signedByOne = false;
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

void checkCAs(Report& r) {
    std::string count;
    if (!lookup("CA_CERTS", count)) {
        r.problems.push_back({"CA_CERTS", "missing: no CA is configured"});
        return;
    }
    const int n = std::atoi(count.c_str());
    if (n <= 0) r.problems.push_back({"CA_CERTS", "'" + count + "': no CA is configured"});
    for (int i = 1; i <= n; ++i) {
        CaEntry ca;
        ca.n = i;
        if (!lookup(caKey(i, "_CN"), ca.cn)) r.problems.push_back({caKey(i, "_CN"), "missing"});
        std::string name;
        if (!lookup(caKey(i), name)) r.problems.push_back({caKey(i), "missing"});
        else readConfiguredCert(r, caKey(i), name, ca.cert);
        if (ca.cert.cert && !ca.cn.empty() && ca.cert.subject != ca.cn)
            r.problems.push_back({caKey(i, "_CN"), "'" + ca.cn + "' is not the common name of its certificate ('" +
                                                       ca.cert.subject + "')"});
        r.cas.push_back(std::move(ca));
    }
    // The chains, once every CA is read.
    for (CaEntry& ca : r.cas) {
        if (!ca.cert.cert) continue;
        // The chain of its issuer, with room left for itself unless it is
        // a root.
        X509* chain[TSRK_MAX_CA_CHAIN + 1] = {nullptr};
        const bool root = issuerCN(ca.cert.cert.get()) == ca.cert.subject;
        int last = root ? TSRK_MAX_CA_CHAIN : TSRK_MAX_CA_CHAIN - 1;
        char issuer[256] = {0};
        const int err = tsrkFindCaChainForCert(ca.cert.cert.get(), chain, &last, issuer, sizeof issuer);
        clearErrors();
        if (err == 0) {
            for (int k = 0; k <= last && chain[k]; ++k) ca.chain.push_back(subjectCN(chain[k]));
            if (last < 0 || !chain[last] || X509_cmp(chain[last], ca.cert.cert.get()) != 0)
                ca.chain.push_back(ca.cert.subject);
        } else {
            r.problems.push_back({caKey(ca.n), chainFault(r, ca, err)});
        }
        for (X509* c : chain) X509_free(c);
    }
}

void checkResponders(Report& r) {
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
        const bool byName = lookup(responderKey(j, "_CN"), e.cn);
        const bool byHash = lookup(responderKey(j, "_HASH"), e.hash);
        if (!byName && !byHash) r.problems.push_back({responderKey(j, "_CN"), "missing, and so is " + responderKey(j, "_HASH")});
        CertPtr caCert;
        if (!lookup(responderKey(j, "_CA"), e.ca)) {
            r.problems.push_back({responderKey(j, "_CA"), "missing"});
        } else {
            X509* raw = nullptr;
            int idx = 0;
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
        for (int m = 0;; ++m) {
            const std::string key = m == 0 ? responderKey(j) : responderKey(j) + "_" + std::to_string(m);
            std::string name;
            if (!lookup(key, name)) {
                if (m == 0) r.problems.push_back({key, "missing: no certificate for this responder"});
                break;
            }
            CertEntry c;
            if (readConfiguredCert(r, key, name, c)) {
                if (byName && c.subject != e.cn)
                    r.problems.push_back({key, "certificate '" + c.subject + "' is not the responder '" + e.cn + "'"});
                else if (!byName && byHash && keyHash(c.cert.get()) != e.hash)
                    r.problems.push_back({key, "the key hash of certificate '" + c.subject + "' is not " + responderKey(j, "_HASH")});
                if (caCert && !signedBy(c.cert.get(), caCert.get()))
                    r.problems.push_back({key, "certificate '" + c.subject + "' was not issued by '" + e.ca + "'"});
            }
            e.certs.push_back(std::move(c));
        }
        r.responders.push_back(std::move(e));
    }
}

// The token that signs requests opens with its password and holds a
// certificate that is valid now.
void checkToken(Report& r, const std::string& file) {
    std::string pass;
    const bool havePass = lookup("TESSARK_PKCS_PASSWD", pass);
    X509* rawCert = nullptr;
    EVP_PKEY* rawKey = nullptr;
    const int err = ReadCertificateByPKCS12(&rawCert, file.c_str(), pass.c_str(), &rawKey);
    CertPtr cert(rawCert);
    EVP_PKEY_free(rawKey);
    clearErrors();
    if (err) {
        r.problems.push_back({havePass ? "TESSARK_PKCS_PASSWD" : "TESSARK_PKCS_FILE",
                              "'" + file + "' cannot be opened" + (havePass ? " with this password" : " without a password") +
                                  ": " + errorText(err)});
        return;
    }
    if (isCertValid(cert.get(), std::time(nullptr)) != 0) {
        char to[40] = {0};
        time_t2str(getCertNotAfterTimeT(cert.get()), to, sizeof to);
        r.problems.push_back({"TESSARK_PKCS_FILE", "the certificate in '" + file + "' is not valid now (until " + to + ")"});
    }
    clearErrors();
}

void checkRequests(Report& r) {
    if (ConfigItem_lookup_bool("SIGN_OCSP", 1)) {
        std::string file;
        if (!lookup("TESSARK_PKCS_FILE", file))
            r.problems.push_back({"TESSARK_PKCS_FILE", "missing, and SIGN_OCSP is true (the default)"});
        else if (!checkFileExists(file.c_str()))
            r.problems.push_back({"TESSARK_PKCS_FILE", "file '" + file + "' not found"});
        else
            checkToken(r, file);
    }
    if (ConfigItem_lookup_bool("USE_PROXY", 1)) {
        std::string v;
        for (const char* key : {"TESSARK_PROXY_HOST", "TESSARK_PROXY_PORT"})
            if (!lookup(key, v)) r.problems.push_back({key, "missing, and USE_PROXY is true (the default)"});
    }
    clearErrors();
}

// ---------------------------------------------------------------- output

std::string json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string certJson(const CertEntry& c) {
    return "{\"key\":" + json(c.key) + ",\"file\":" + json(c.file) + ",\"subject\":" + json(c.subject) +
           ",\"serial\":" + json(c.serial) + ",\"notBefore\":" + json(c.notBefore) + ",\"notAfter\":" +
           json(c.notAfter) + "}";
}

void printJson(const Report& r) {
    std::string out = "{\"config\":" + json(r.config) + ",\"cas\":[";
    for (size_t i = 0; i < r.cas.size(); ++i) {
        const CaEntry& ca = r.cas[i];
        out += std::string(i ? "," : "") + "{\"key\":" + json(caKey(ca.n)) + ",\"cn\":" + json(ca.cn) +
               ",\"certificate\":" + (ca.cert.cert ? certJson(ca.cert) : "null") + ",\"chain\":[";
        for (size_t k = 0; k < ca.chain.size(); ++k) out += (k ? "," : "") + json(ca.chain[k]);
        out += "]}";
    }
    out += "],\"responders\":[";
    for (size_t i = 0; i < r.responders.size(); ++i) {
        const ResponderEntry& e = r.responders[i];
        out += std::string(i ? "," : "") + "{\"key\":" + json(responderKey(e.n)) + ",\"cn\":" + json(e.cn) +
               ",\"hash\":" + json(e.hash) + ",\"ca\":" + json(e.ca) + ",\"url\":" + json(e.url) + ",\"certificates\":[";
        bool first = true;
        for (const CertEntry& c : e.certs) {
            if (!c.cert) continue;
            out += (first ? "" : ",") + certJson(c);
            first = false;
        }
        out += "]}";
    }
    out += "],\"defaultUrl\":" + json(r.defaultUrl) + ",\"problems\":[";
    for (size_t i = 0; i < r.problems.size(); ++i)
        out += std::string(i ? "," : "") + "{\"key\":" + json(r.problems[i].key) + ",\"problem\":" + json(r.problems[i].text) + "}";
    out += "],\"sound\":" + std::string(r.problems.empty() ? "true" : "false") + "}\n";
    std::fputs(out.c_str(), stdout);
}

void printCert(const CertEntry& c, const char* indent) {
    if (!c.cert) return;
    std::printf("%s%s: %s\n%s  subject %s, serial %s, valid %s to %s\n", indent, c.key.c_str(), c.file.c_str(), indent,
                c.subject.c_str(), c.serial.c_str(), c.notBefore.c_str(), c.notAfter.c_str());
}

void printText(const Report& r) {
    std::printf("configuration: %s\n\nCAs:\n", r.config.c_str());
    if (r.cas.empty()) std::printf("  (none)\n");
    for (const CaEntry& ca : r.cas) {
        std::printf("  %s \"%s\"\n", caKey(ca.n).c_str(), ca.cn.c_str());
        printCert(ca.cert, "    ");
        if (!ca.chain.empty()) {
            std::string chain;
            for (const std::string& s : ca.chain) chain += (chain.empty() ? "" : " > ") + s;
            std::printf("    chain: %s\n", chain.c_str());
        }
    }
    std::printf("\nOCSP responders:\n");
    if (r.responders.empty()) std::printf("  (none)\n");
    for (const ResponderEntry& e : r.responders) {
        std::printf("  %s %s \"%s\", CA \"%s\"\n    URL: %s%s\n", responderKey(e.n).c_str(), e.cn.empty() ? "key hash" : "name",
                    e.cn.empty() ? e.hash.c_str() : e.cn.c_str(), e.ca.c_str(), e.url.empty() ? "(none)" : e.url.c_str(),
                    e.ownUrl ? "" : " (the default)");
        for (const CertEntry& c : e.certs) printCert(c, "    ");
    }
    std::printf("\ndefault OCSP URL: %s\n", r.defaultUrl.empty() ? "(none)" : r.defaultUrl.c_str());
    if (r.problems.empty()) {
        std::printf("\nthe configuration is sound\n");
        return;
    }
    std::printf("\n%zu problem%s:\n", r.problems.size(), r.problems.size() == 1 ? "" : "s");
    for (const Problem& p : r.problems) std::printf("  %s: %s\n", p.key.c_str(), p.text.c_str());
}

// Builds the report of the configuration in the store; returns the number
// of problems found.
int trustReport(const std::string& configName, bool asJson) {
    Report r;
    r.config = configName;
    checkCAs(r);
    checkResponders(r);
    checkRequests(r);
    if (asJson) printJson(r);
    else printText(r);
    return static_cast<int>(r.problems.size());
}

int runTrust(const std::vector<std::string>& args) {
    std::string config, error;
    bool asJson = false;
    for (size_t i = 0; i < args.size(); i++) {
        if (optionValue(args, i, "--config", config, error)) {
            if (!error.empty()) return fail("trust: " + error), 2;
        } else if (args[i] == "--json") {
            asJson = true;
        } else {
            return fail("trust: unexpected argument " + args[i]), 2;
        }
    }
    // The library would fall back to the default files for a file that is
    // not there; a file named on the command line must be the one read.
    if (!config.empty() && !checkFileExists(config.c_str())) return fail("trust: " + config + ": cannot read the file"), 3;
    const int err = initConfigStore(config.empty() ? nullptr : config.c_str());
    if (err) {
        cleanupConfigStore(nullptr);
        return failCode("trust: " + (config.empty() ? std::string("configuration") : config), err), 3;
    }
    const int problems = trustReport(config.empty() ? "the default configuration files" : config, asJson);
    cleanupConfigStore(nullptr);
    return problems ? 1 : 0;
}

}  // namespace

const Command cmdTrust = {"trust",
                          "show the configured CAs with their chains and the OCSP responders with their "
                          "certificates and URLs, and report every gap or broken entry (exit status 1 when there is one)",
                          "trust [--config FILE] [--json]", runTrust};

// ---------------------------------------------------------------- fallbacks

namespace {

std::string signerName(X509* cert) {
    if (!cert) return "(no certificate)";
    std::string cn = subjectCN(cert);
    for (char& ch : cn)
        if (ch == '\n') ch = ' ';
    return cn;
}

bool hasDetached(const SignedDoc* doc) {
    for (int i = 0; i < doc->nDataFiles; ++i) {
        const DataFile* df = doc->pDataFiles[i];
        if (df->szContentType && std::string(df->szContentType) == CONTENT_DETATCHED) return true;
    }
    return false;
}

// One signature against the configuration: verifySignatureAndNotary, or,
// where detached files must be placed, the same steps with their paths.
int verifyOne(SignedDoc* doc, SignatureInfo* sig, const std::string& container, std::vector<FilePath>& paths) {
    if (!hasDetached(doc)) return verifySignatureAndNotary(doc, sig, container.c_str());
    X509* signer = tsrkSigInfo_GetSignersCert(sig);
    if (!signer) return ERR_NULL_CERT_POINTER;
    X509* raw = nullptr;
    int err = findCAForCertificate(&raw, signer);
    CertPtr ca(raw);
    if (err) return err;
    err = verifySignatureInfoCERT(doc, sig, ca.get(), container.c_str(), 1, paths.data(), static_cast<int>(paths.size()));
    if (err) return err;
    NotaryInfo* notary = getNotaryWithSigId(doc, sig->szId);
    if (!notary) return ERR_NO_OCSP;
    return verifyNotary(doc, sig, notary);
}

}  // namespace

int verifyWithConfiguration(SignedDoc* doc, const std::string& container, std::vector<FilePath>& paths) {
    bool allValid = true;
    for (int i = 0; i < doc->nSignatures; ++i) {
        SignatureInfo* sig = doc->pSignatures[i];
        clearErrors();
        const int err = verifyOne(doc, sig, container, paths);
        std::printf("%s  signer: %s  signed: %s  ", sig->szId ? sig->szId : "?",
                    signerName(tsrkSigInfo_GetSignersCert(sig)).c_str(), sig->szTimeStamp ? sig->szTimeStamp : "?");
        if (err) {
            allValid = false;
            std::printf("error %d - %s%s\n", err, getErrorString(err),
                        err == ERR_OCSP_NOT_TRUSTED || err == ERR_OCSP_UNKNOWN_CA
                            ? " (see 'tessark trust' for the configured CAs and responders)"
                            : "");
        } else {
            std::printf("valid\n");
        }
    }
    clearErrors();
    return allValid ? 0 : 1;
}

int notarizeWithConfiguration(SignedDoc* doc, const std::string& container, const std::string& sigId,
                              const std::string& target) {
    auto hasValue = [](const SignatureInfo* s) {
        return s->pSigValue && s->pSigValue->mbufSignatureValue.pMem && s->pSigValue->mbufSignatureValue.nLen > 0;
    };
    std::vector<SignatureInfo*> todo;
    int skipped = 0;
    for (int i = 0; i < doc->nSignatures; ++i) {
        SignatureInfo* s = doc->pSignatures[i];
        if (!sigId.empty() && (!s->szId || sigId != s->szId)) continue;
        if (!hasValue(s)) {
            std::printf("%s: skipped: the signature has no value (give it one with set-signature, or remove it "
                        "with remove-signature)\n",
                        s->szId ? s->szId : "?");
            ++skipped;
            continue;
        }
        // A confirmation held already is kept when it verifies; named with
        // --sig, a signature gets a new one in any case.
        const bool confirmed = sigId.empty() && s->pNotary && verifyNotary(doc, s, s->pNotary) == 0;
        clearErrors();
        if (!confirmed) todo.push_back(s);
    }
    if (!sigId.empty() && todo.empty() && !skipped) return fail("notarize: no signature " + sigId + " in " + container);
    if (todo.empty())
        return fail(skipped ? "notarize: no signature with a value to confirm in " + container
                            : "notarize: no signature without a confirmation in " + container);
    for (SignatureInfo* sig : todo) {
        const bool replacing = sig->pNotary != nullptr;
        const int err = notarizeSignature(doc, sig);
        if (err) return failCode("notarize: " + container + ": " + std::string(sig->szId ? sig->szId : "?"), err);
        std::printf("%s: confirmed at %s (verified)%s\n", sig->szId,
                    sig->pNotary && sig->pNotary->timeProduced ? sig->pNotary->timeProduced : "?",
                    replacing ? ", replacing the one it held" : "");
    }
    const int err = createSignedDoc(doc, container.c_str(), target.c_str());
    if (err) return failCode("notarize: " + target, err);
    return 0;
}

int signAndConfirmWithConfiguration(SignedDoc* doc, const std::string& container, const std::string& target,
                                    const char* pin, const char* role, const char* city, const char* state,
                                    const char* zip, const char* country, int slot) {
    int err = createOrReplacePrivateConfigItem(nullptr, "TESSARK_SIGNATURE_SLOT", std::to_string(slot).c_str());
    if (err) return failCode("sign: configuration", err);
    SignatureInfo* sig = nullptr;
    err = signDocument(doc, &sig, pin, role, city, state, zip, country);
    if (err && !sig) return failCode("sign: " + container + ": card in slot " + std::to_string(slot), err);
    if (err) return failCode("sign: " + container + ": the signature was made but not confirmed, nothing written", err);
    err = createSignedDoc(doc, container.c_str(), target.c_str());
    if (err) return failCode("sign: " + target, err);
    std::printf("%s: signed and confirmed at %s (verified)\n", sig->szId,
                sig->pNotary && sig->pNotary->timeProduced ? sig->pNotary->timeProduced : "?");
    return 0;
}
