// The trust configuration: CAs and OCSP responders named by numbered keys
// that point to certificate files, and the searches over them (a CA by
// common name, a CA chain proved certificate by certificate, a responder's
// certificate, the OCSP URL for a CA).
#include <tessark/TessarkConfig.h>  // declares what this file defines

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkLib.h>

#include "internal/ConfigAccess.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "trust/TrustShared.h"

using namespace tessark;

namespace {

// Tag passed to every tsrkDebug call below.
const char kFn[] = "TessarkTrust";
// CA_CERTS holds how many CA_CERT_<n> entries exist; the CA searches walk n from 1 up to it.
const char kCaCount[] = "CA_CERTS";
// Directory joined in front of a certificate name that is not an existing file by itself.
const char kCaPath[] = "CA_CERT_PATH";
// Count of TESSARK_OCSP_RESPONDER_CERT_<n> entries, walked from 1 like CA_CERTS.
const char kResponderCount[] = "TESSARK_OCSP_RESPONDER_CERTS";
// Default OCSP URL, which a responder's own _URL key can replace in tsrkSelectOcspUrl.
const char kDefaultUrl[] = "TESSARK_OCSP_URL";

// Keeps %s in debug lines from receiving a null pointer.
const char* orNullText(const char* s) { return s ? s : "NULL"; }

// With atoi, text that does not start with a number gives 0, so the searches walk no entries;
// "12abc" gives 12.
int countValue(const std::string& text) { return std::atoi(text.c_str()); }

// The value of the first "CN=" attribute of a distinguished-name text
// ("C=XX/O=Org/CN=Name" or "CN=Name,O=Org"): the attribute must start the
// text or follow a separator, and its value ends at the nearer of the next
// "," and "/".
bool cnValue(const char* src, std::string& out) {
    // The search resumes one byte after each hit, so a "CN=" inside another value is skipped: in
    // "O=XCN=a/CN=Name" the first hit follows 'X' and is passed over, and the second follows '/'
    // and yields "Name".
    for (const char* p = std::strstr(src, "CN="); p; p = std::strstr(p + 1, "CN=")) {
        if (p != src && p[-1] != '/' && p[-1] != ',' && p[-1] != ' ') continue;
        const char* v = p + 3;
        // strcspn stops at the first ',' or '/' or at the end, so "CN=Name,O=Org" gives "Name" and
        // a final "CN=Name" gives the rest of the text.
        out.assign(v, std::strcspn(v, ",/"));
        return true;
    }
    return false;
}

// Copies text into a caller's buffer of len bytes; 5 when it does not fit.
int copyBounded(const std::string& text, char* dest, int len) {
    // dest is emptied first so a caller sees "" rather than stale text when the copy fails.
    if (len > 0) dest[0] = '\0';
    // The terminator needs a byte too: "Root" (4 bytes) fails with len 4 and fits with len 5.
    if (len <= 0 || text.size() >= static_cast<size_t>(len)) TSRK_RETURN_ERROR(ERR_BUF_LEN, "(text fits the buffer)");
    // size()+1 also copies the terminating NUL that c_str provides.
    std::memcpy(dest, text.c_str(), text.size() + 1);
    return ERR_OK;
}

// The file of a configured certificate name: the name itself when it names
// an existing file, else CA_CERT_PATH and the name joined. `pathMissing`
// tells that the join was needed but CA_CERT_PATH is not set.
std::string resolveFile(const std::string& name, bool& pathMissing) {
    pathMissing = false;
    // An existing file wins, so absolute names and names relative to the working directory never
    // use CA_CERT_PATH.
    if (checkFileExists(name.c_str())) return name;
    std::string dir;
    if (!trust::lookup(kCaPath, dir)) {
        pathMissing = true;
        return std::string();
    }
    // The joined path is not checked for existence here; the caller's certificate read is what
    // meets a missing file.
    return dir + "/" + name;
}

// A signature check that records nothing: `child` verifies with `ca`'s key.
bool signedBy(X509* child, X509* ca) {
    // get0 returns the key without handing over ownership, so nothing is freed here.
    EVP_PKEY* key = X509_get0_pubkey(ca);
    // X509_verify returns 1 only for a valid signature; 0 and negative results both count as not
    // signed.
    const bool ok = key && X509_verify(child, key) == 1;
    // A failed verify leaves entries on OpenSSL's error queue; clearing them keeps mismatches
    // tried during a search out of later error reports.
    ERR_clear_error();
    return ok;
}

// The numbers of every CA whose CA_CERT_<n>_CN equals cn, in order.
int caIndices(const char* cn, std::vector<int>& out) {
    std::string count;
    if (!trust::lookup(kCaCount, count)) TSRK_RETURN_ERROR(ERR_CONF_LINE, "(CA_CERTS)");
    const int n = countValue(count);
    for (int i = 1; i <= n; ++i) {
        std::string value;
        // Every entry from 1 to n must have a _CN key; one gap fails the whole search rather than
        // skipping that entry.
        if (!trust::lookup(trust::caKey(i, "_CN"), value)) {
            const std::string key = "(" + trust::caKey(i, "_CN") + ")";
            TSRK_RETURN_ERROR(ERR_OCSP_UNKNOWN_CA, key.c_str());
        }
        // The comparison is exact and case-sensitive; duplicate names all land in out, in
        // ascending index order.
        if (value == cn) out.push_back(i);
    }
    return ERR_OK;
}

// The certificate of CA number idx.
int readCA(int idx, X509Ptr& out) {
    std::string name;
    // 0 and negatives are refused before the lookup, since 0 is what the index searches report for
    // none found.
    if (idx <= 0 || !trust::lookup(trust::caKey(idx), name)) TSRK_RETURN_ERROR(ERR_OCSP_UNKNOWN_CA, "(CA_CERT_<n>)");
    bool pathMissing = false;
    const std::string file = resolveFile(name, pathMissing);
    if (pathMissing) TSRK_RETURN_ERROR(ERR_CONF_LINE, "(CA_CERT_PATH)");
    X509* raw = nullptr;
    if (ReadCertificate(&raw, file.c_str()) != ERR_OK || !raw) TSRK_RETURN_ERROR(ERR_CERT_READ, "");
    out.reset(raw);
    return ERR_OK;
}

// The CA named cn: the first one configured, or, when `below` is given,
// the first one of that name whose key signed it (81 when none did).
int findSigningCA(const char* cn, X509* below, X509Ptr& out, int& idx) {
    std::vector<int> indices;
    idx = 0;
    // Any failure of the name search, a missing CA_CERTS included, is reported as a read error.
    if (caIndices(cn, indices) != ERR_OK) TSRK_RETURN_ERROR(ERR_CERT_READ, "");
    if (indices.empty()) TSRK_RETURN_ERROR(ERR_OCSP_UNKNOWN_CA, "(a CA of this name is configured)");
    for (int i : indices) {
        X509Ptr ca;
        // An unreadable file ends the search with its error, even if a later CA of the same name
        // would have matched.
        TSRK_RETURN_IF_ERR(readCA(i, ca));
        // Without below, the first same-named CA is taken with no signature check; with it, CAs
        // whose key does not verify below are passed over.
        if (below && !signedBy(below, ca.get())) continue;
        idx = i;
        out = std::move(ca);
        return ERR_OK;
    }
    TSRK_RETURN_ERROR(ERR_CERT_ISSUER, "(a configured CA of this name signed the certificate)");
}

std::string issuerCN(X509* cert, int& err) {
    MemBuf buf;
    err = tsrkCertGetIssuerCN(cert, buf.get());
    std::string cn = buf.bytes();
    // An empty name with a success code becomes a decode error, so callers never search for "".
    if (!err && cn.empty()) err = ERR_PKCS_CERT_DECODE;
    return cn;
}

// The file of certificate m of responder n. Lenient (a missing key or file
// is no error, out stays empty) or strict (a missing key ends a list:
// `end`; a file that needs the missing CA_CERT_PATH is 100).
int readResponderFile(int n, int m, bool strict, X509Ptr& out, bool& end) {
    // end is set only when the key itself is absent; it stays false on every other return.
    end = false;
    std::string name;
    if (!trust::lookup(trust::responderFileKey(n, m), name)) {
        end = true;
        return ERR_OK;
    }
    std::string file = name;
    if (!checkFileExists(name.c_str())) {
        std::string dir;
        const bool haveDir = trust::lookup(kCaPath, dir);
        if (strict && !haveDir) TSRK_RETURN_ERROR(ERR_CONF_LINE, "(CA_CERT_PATH)");
        if (haveDir) file = dir + "/" + name;
        // Lenient mode returns success with out empty when neither the plain name nor the joined
        // path exists.
        if (!strict && (!haveDir || !checkFileExists(file.c_str()))) return ERR_OK;
    }
    // In strict mode a joined path reaches ReadCertificate with no existence check, and a failed
    // read is a read error.
    X509* raw = nullptr;
    if (ReadCertificate(&raw, file.c_str()) != ERR_OK || !raw) TSRK_RETURN_ERROR(ERR_CERT_READ, "");
    out.reset(raw);
    return ERR_OK;
}

int deliverChain(std::vector<X509Ptr>& chain, X509** ppChain, int* nCount) {
    // Ownership moves into the caller's array, which needs chain.size() slots; buildChain keeps
    // that within the caller's limit.
    for (size_t i = 0; i < chain.size(); ++i) ppChain[i] = chain[i].release();
    *nCount = static_cast<int>(chain.size()) - 1;
    return ERR_OK;
}

void clearChain(X509** ppChain, int* nCount) {
    // Nulls entries 0 through *nCount, that is *nCount+1 slots, using the caller's count before it
    // is overwritten; nothing is freed.
    for (int i = 0; i <= *nCount; ++i) ppChain[i] = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- shared

namespace tessark {
namespace trust {

// caKey(3, "_CN") gives "CA_CERT_3_CN"; the empty default suffix gives "CA_CERT_3", the key of the
// certificate file.
std::string caKey(int n, const char* suffix) { return "CA_CERT_" + std::to_string(n) + suffix; }

std::string responderKey(int n, const char* suffix) {
    return "TESSARK_OCSP_RESPONDER_CERT_" + std::to_string(n) + suffix;
}

std::string responderFileKey(int n, int m) {
    // responderFileKey(2, 0) gives "TESSARK_OCSP_RESPONDER_CERT_2" and responderFileKey(2, 1)
    // gives "TESSARK_OCSP_RESPONDER_CERT_2_1".
    return m == 0 ? responderKey(n) : responderKey(n) + "_" + std::to_string(m);
}

bool lookup(const std::string& key, std::string& value) { return configLookupString(key.c_str(), value); }

std::string keyHashText(const unsigned char* bytes, size_t len) {
    // Base64 needs 4 characters for each started group of 3 bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: a 20-byte hash gets 4*7+1 = 29 bytes and encodes to 28 characters.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes, static_cast<int>(len));
    // Trimming to the returned length drops the NUL; a non-positive result leaves an empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

int checkResponderServes(const char* cn, const char* hash, X509* subject) {
    TSRK_RETURN_IF_NOT((subject), ERR_NULL_CERT_POINTER);
    int err = ERR_OK;
    const std::string issuer = issuerCN(subject, err);
    if (err) TSRK_RETURN_ERROR(ERR_PKCS_CERT_DECODE, "");
    std::string count;
    // A missing count walks no entries, so the check ends as not trusted rather than as a
    // configuration error.
    const int n = lookup(kResponderCount, count) ? countValue(count) : 0;
    for (int i = 1; i <= n; ++i) {
        std::string id, ca;
        // A given CN takes precedence and the hash is ignored; with both null no entry can match.
        const bool same = cn ? lookup(responderKey(i, "_CN"), id) && id == cn
                             : hash && lookup(responderKey(i, "_HASH"), id) && id == hash;
        // The walk does not stop at the first name match, so a responder listed under several
        // entries with different _CA values is accepted for each of those CAs.
        if (same && lookup(responderKey(i, "_CA"), ca) && ca == issuer) return ERR_OK;
    }
    TSRK_RETURN_ERROR(ERR_OCSP_NOT_TRUSTED, "(the responder answers for the certificate's CA)");
}

int buildChain(const char* cn, X509* child, int maxCerts, std::vector<X509Ptr>& topFirst) {
    topFirst.clear();
    std::vector<X509Ptr> bottomUp;
    std::string current = cn;
    X509* below = child;
    for (int level = 0;; ++level) {
        // level counts the certificates already collected, so maxCerts 0 fails at once and an
        // intermediate with its root needs maxCerts of at least 2.
        if (level >= maxCerts) TSRK_RETURN_ERROR(ERR_CERT_ISSUER, "(the chain reaches a root within its limit)");
        X509Ptr ca;
        int idx = 0;
        // At level 0 below is child, which may be null; from level 1 on it is the CA found one
        // level lower, so each link is proved by its signature.
        int err = findSigningCA(current.c_str(), below, ca, idx);
        tsrkDebug(3, kFn, "Read CA for CN: %s idx: %d rc: %d", current.c_str(), idx, err);
        if (err) return err;
        // Comparing with every certificate collected so far stops issuer names that cycle, as in A
        // issued by B issued by A.
        for (const X509Ptr& seen : bottomUp)
            if (X509_cmp(seen.get(), ca.get()) == 0) TSRK_RETURN_ERROR(ERR_CERT_ISSUER, "(the chain does not loop)");
        std::string up = issuerCN(ca.get(), err);
        tsrkDebug(3, kFn, "Issuer: %s old was: %s, rc: %d", up.c_str(), current.c_str(), err);
        if (err) TSRK_RETURN_ERROR(ERR_PKCS_CERT_DECODE, "");
        // Taken before the move so it can serve as the self-signature subject or as the next
        // level's child.
        X509* raw = ca.get();
        bottomUp.push_back(std::move(ca));
        // The top is recognised when its issuer CN equals the CN it was found by, and it is
        // accepted only if its own key verifies it.
        if (up == current) {
            // The top: a root proves itself.
            if (!signedBy(raw, raw)) TSRK_RETURN_ERROR(ERR_CERT_ISSUER, "(the top CA signed itself)");
            break;
        }
        current = up;
        below = raw;
    }
    tsrkDebug(3, kFn, "Found: %d certs", static_cast<int>(bottomUp.size()));
    // Reversing puts the root at index 0 and the CA nearest the child last, the entry
    // ChainArray::last returns.
    for (auto it = bottomUp.rbegin(); it != bottomUp.rend(); ++it) topFirst.push_back(std::move(*it));
    return ERR_OK;
}

}  // namespace trust
}  // namespace tessark

// ---------------------------------------------------------------- CAs

int findCAindexByCN(int* idx, const char* cn) {
    // *idx is zeroed before cn is checked, so a caller never sees a leftover index.
    TSRK_RETURN_IF_NULL_PARAM(idx);
    *idx = 0;
    TSRK_RETURN_IF_NULL_PARAM(cn);
    try {
        std::vector<int> indices;
        TSRK_RETURN_IF_ERR(caIndices(cn, indices));
        // Several CAs of one name yield the lowest index; no match leaves 0 with success.
        if (!indices.empty()) *idx = indices.front();
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int findCAForCN(X509** ppCA, const char* szCN) {
    TSRK_RETURN_IF_NULL_PARAM(ppCA);
    *ppCA = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(szCN);
    try {
        int idx = 0;
        // Search failures become read errors and index 0 an unknown CA; the first configured CA of
        // the name is returned with no signature check.
        if (findCAindexByCN(&idx, szCN) != ERR_OK) TSRK_RETURN_ERROR(ERR_CERT_READ, "");
        if (idx == 0) TSRK_RETURN_ERROR(ERR_OCSP_UNKNOWN_CA, "(a CA of this name is configured)");
        X509Ptr ca;
        TSRK_RETURN_IF_ERR(readCA(idx, ca));
        *ppCA = ca.release();
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int findCAForCertificate(X509** ppCA, X509* pCert) {
    TSRK_RETURN_IF_NULL_PARAM(ppCA);
    *ppCA = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    try {
        int err = ERR_OK;
        const std::string cn = issuerCN(pCert, err);
        if (err) TSRK_RETURN_ERROR(ERR_PKCS_CERT_DECODE, "");
        X509Ptr ca;
        int idx = 0;
        // Unlike findCAForCN, the CA must also verify pCert's signature, so a same-named CA with
        // another key is skipped.
        TSRK_RETURN_IF_ERR(findSigningCA(cn.c_str(), pCert, ca, idx));
        *ppCA = ca.release();
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

// *nMaxChain is the capacity on entry and, on success, the index of the last certificate
// delivered.
int findCAChainForCN(X509** ppChain, int* nMaxChain, const char* szCN) {
    TSRK_RETURN_IF_NULL_PARAM(ppChain);
    TSRK_RETURN_IF_NULL_PARAM(nMaxChain);
    TSRK_RETURN_IF_NULL_PARAM(szCN);
    TSRK_RETURN_IF_NOT(*nMaxChain >= 0, ERR_INVALID_PARAMETER);
    clearChain(ppChain, nMaxChain);
    // The chain never exceeds TSRK_MAX_CA_CHAIN, whatever capacity the caller offers.
    const int limit = *nMaxChain < TSRK_MAX_CA_CHAIN ? *nMaxChain : TSRK_MAX_CA_CHAIN;
    try {
        std::vector<X509Ptr> chain;
        // There is no child, so the bottom CA is not checked against any certificate.
        int err = trust::buildChain(szCN, nullptr, limit, chain);
        if (err) {
            *nMaxChain = 0;
            return err;
        }
        return deliverChain(chain, ppChain, nMaxChain);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkFindCaChainForCert(X509* pCert, X509** caCerts, int* nCerts, char* szCA, int caLen) {
    TSRK_RETURN_IF_NULL_PARAM(caCerts);
    TSRK_RETURN_IF_NULL_PARAM(nCerts);
    TSRK_RETURN_IF_NULL_PARAM(szCA);
    TSRK_RETURN_IF_NOT(*nCerts >= 0, ERR_INVALID_PARAMETER);
    // Outputs are cleared before pCert is checked, so even a null certificate leaves an empty
    // array and szCA.
    clearChain(caCerts, nCerts);
    if (caLen > 0) szCA[0] = '\0';
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    const int limit = *nCerts < TSRK_MAX_CA_CHAIN ? *nCerts : TSRK_MAX_CA_CHAIN;
    *nCerts = 0;
    try {
        MemBuf dn;
        TSRK_RETURN_IF_ERR(tsrkCertGetIssuerDN(pCert, dn.get()));
        const std::string dnText = dn.bytes();
        // szCA receives the issuer's CN and then names the chain; a caLen too small for it fails
        // here.
        TSRK_RETURN_IF_ERR(findCN(dnText.c_str(), szCA, caLen));
        std::vector<X509Ptr> chain;
        TSRK_RETURN_IF_ERR(trust::buildChain(szCA, pCert, limit, chain));
        return deliverChain(chain, caCerts, nCerts);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

// ---------------------------------------------------------------- responders

int findResponderIndex(int* idx, const char* cn, const char* hash, const char* ca) {
    TSRK_RETURN_IF_NULL_PARAM(idx);
    *idx = 0;
    try {
        std::string count;
        // The count is required even when no search value is given.
        if (!trust::lookup(kResponderCount, count)) TSRK_RETURN_ERROR(ERR_CONF_LINE, "(TESSARK_OCSP_RESPONDER_CERTS)");
        tsrkDebug(3, kFn, "Find CA: %s hash: %s ca-cn: %s", orNullText(cn), orNullText(hash), orNullText(ca));
        // Only one key kind is searched: _CN when cn is given, else _HASH, else the _CA key naming
        // the responder's CA.
        const char* suffix = cn ? "_CN" : hash ? "_HASH" : "_CA";
        const char* wanted = cn ? cn : hash ? hash : ca;
        if (!wanted) return ERR_OK;
        const int n = countValue(count);
        for (int i = 1; i <= n; ++i) {
            std::string value;
            // The first matching entry wins; entries lacking the key are skipped, not treated as
            // errors.
            if (trust::lookup(trust::responderKey(i, suffix), value) && value == wanted) {
                *idx = i;
                break;
            }
        }
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int findResponderByCNAndHashAndIndex(X509** ppResp, const char* szCN, const char* hash, int nIdx) {
    TSRK_RETURN_IF_NULL_PARAM(ppResp);
    *ppResp = nullptr;
    try {
        int idx = 0;
        TSRK_RETURN_IF_ERR(findResponderIndex(&idx, szCN, szCN ? nullptr : hash, nullptr));
        // No matching responder, or a negative file number, gives success with *ppResp null.
        if (idx == 0 || nIdx < 0) return ERR_OK;
        X509Ptr cert;
        bool end = false;
        // nIdx 0 reads the unnumbered file key and nIdx m the _m key; lenient mode turns a missing
        // key or file into success with no certificate.
        TSRK_RETURN_IF_ERR(readResponderFile(idx, nIdx, false, cert, end));
        *ppResp = cert.release();
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int findResponder(X509** ppResp, const char* szCN, const char* szHash, const char* szCertSerial) {
    TSRK_RETURN_IF_NULL_PARAM(ppResp);
    *ppResp = nullptr;
    try {
        int idx = 0;
        TSRK_RETURN_IF_ERR(findResponderIndex(&idx, szCN, szCN ? nullptr : szHash, nullptr));
        tsrkDebug(3, kFn, "CN: %s hash: %s index: %d, search notary: %s", orNullText(szCN), orNullText(szHash), idx,
                  szCertSerial ? szCertSerial : "LATEST");
        if (idx == 0) return ERR_OK;
        X509Ptr kept;
        time_t keptUntil = 0;
        // Files are read from the unnumbered key up through _1, _2 and on until the first absent
        // key, so later files after a gap are never read.
        for (int m = 0;; ++m) {
            X509Ptr cert;
            bool end = false;
            TSRK_RETURN_IF_ERR(readResponderFile(idx, m, true, cert, end));
            if (end) break;
            if (szCertSerial) {
                char serial[101] = {0};
                // A certificate whose serial matches szCertSerial is taken at once; one whose
                // serial cannot be read still competes by expiry.
                if (ReadCertSerialNumber(serial, sizeof serial, cert.get()) == ERR_OK &&
                    std::strcmp(serial, szCertSerial) == 0) {
                    kept = std::move(cert);
                    break;
                }
            }
            const time_t until = getCertNotAfterTimeT(cert.get());
            // The first certificate is always kept and only a strictly later notAfter replaces it,
            // so notAfter values 100, 300, 300 keep the second; a serial that matches nothing thus
            // falls back to the latest.
            if (!kept || until > keptUntil) {
                kept = std::move(cert);
                keptUntil = until;
            }
        }
        *ppResp = kept.release();
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int findResponderCA(char* caCN, int len, const char* szCN, const char* hash) {
    TSRK_RETURN_IF_NULL_PARAM(caCN);
    if (len > 0) caCN[0] = '\0';
    try {
        int idx = 0;
        TSRK_RETURN_IF_ERR(findResponderIndex(&idx, szCN, szCN ? nullptr : hash, nullptr));
        std::string ca;
        // A missing responder and a responder without a _CA key are both not-trusted errors.
        if (idx == 0 || !trust::lookup(trust::responderKey(idx, "_CA"), ca))
            TSRK_RETURN_ERROR(ERR_OCSP_NOT_TRUSTED, "(the responder and its CA are configured)");
        return copyBounded(ca, caCN, len);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int findCN(const char* src, char* dest, int destLen) {
    TSRK_RETURN_IF_NULL_PARAM(src);
    TSRK_RETURN_IF_NULL_PARAM(dest);
    try {
        std::string cn;
        if (!cnValue(src, cn)) {
            if (destLen > 0) dest[0] = '\0';
            TSRK_RETURN_ERROR(ERR_CERT_INVALID, "(the name has a CN)");
        }
        return copyBounded(cn, dest, destLen);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkSelectOcspUrl(const char* issuerDN, const char** ppOcspUrl) {
    TSRK_RETURN_IF_NULL_PARAM(ppOcspUrl);
    *ppOcspUrl = nullptr;
    try {
        // The default may be null; that is an error only if no responder URL replaces it.
        const char* url = ConfigItem_lookup(kDefaultUrl);
        std::string cn, count;
        // A CA of its own URL: only where responders are configured and the
        // issuer has a common name to find them by.
        if (issuerDN && cnValue(issuerDN, cn) && trust::lookup(kResponderCount, count)) {
            int idx = 0;
            // With cn and hash null, the issuer's CN is matched against each responder's _CA key.
            TSRK_RETURN_IF_ERR(findResponderIndex(&idx, nullptr, nullptr, cn.c_str()));
            if (idx > 0) {
                const std::string key = trust::responderKey(idx, "_URL");
                // A responder without a _URL key keeps the default.
                if (const char* own = ConfigItem_lookup(key.c_str())) url = own;
            }
        }
        if (!url) TSRK_RETURN_ERROR(ERR_OCSP_UNKNOWN_CA, "(an OCSP URL is configured)");
        tsrkDebug(3, kFn, "Selected OCSP URL: %s", url);
        *ppOcspUrl = url;
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkFindOcspCnCaAndCerts(OCSP_RESPONSE* pResp, int* nType, X509** caCerts, int* nCerts, char* szCN, int cnLen,
                             char* szCA, int caLen) {
    TSRK_RETURN_IF_NULL_PARAM(pResp);
    TSRK_RETURN_IF_NULL_PARAM(nType);
    TSRK_RETURN_IF_NULL_PARAM(caCerts);
    TSRK_RETURN_IF_NULL_PARAM(nCerts);
    TSRK_RETURN_IF_NULL_PARAM(szCN);
    TSRK_RETURN_IF_NULL_PARAM(szCA);
    TSRK_RETURN_IF_NOT(*nCerts >= 0, ERR_INVALID_PARAMETER);
    // As in the other chain calls, clearing uses the incoming *nCerts before it is capped and
    // zeroed.
    clearChain(caCerts, nCerts);
    if (cnLen > 0) szCN[0] = '\0';
    if (caLen > 0) szCA[0] = '\0';
    *nType = 0;
    const int limit = *nCerts < TSRK_MAX_CA_CHAIN ? *nCerts : TSRK_MAX_CA_CHAIN;
    *nCerts = 0;
    try {
        MemBuf id;
        TSRK_RETURN_IF_ERR(tsrkGetOcspRespIdTypeAndValue(pResp, nType, id.get()));
        if (*nType == RESPID_NAME_TYPE) {
            const std::string name = id.bytes();
            // For a by-name ID, the CN of the responder's name goes to szCN and selects the entry
            // through its _CN key.
            TSRK_RETURN_IF_ERR(findCN(name.c_str(), szCN, cnLen));
            TSRK_RETURN_IF_ERR(findResponderCA(szCA, caLen, szCN, nullptr));
        } else if (*nType == RESPID_KEY_TYPE) {
            const std::string bytes = id.bytes();
            const std::string hash =
                trust::keyHashText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            TSRK_RETURN_IF_ERR(copyBounded(hash, szCN, cnLen));
            TSRK_RETURN_IF_ERR(findResponderCA(szCA, caLen, nullptr, szCN));
        } else {
            TSRK_RETURN_ERROR(ERR_OCSP_WRONG_RESPID, "");
        }
        std::vector<X509Ptr> chain;
        // szCA, the responder's configured CA, names the chain; with no child, the bottom CA is
        // not verified against the responder's certificate.
        TSRK_RETURN_IF_ERR(trust::buildChain(szCA, nullptr, limit, chain));
        return deliverChain(chain, caCerts, nCerts);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}
