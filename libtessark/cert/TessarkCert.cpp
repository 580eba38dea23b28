// Certificate and key utilities: reading and writing certificates and keys,
// serial numbers, validity, names, issuer checks, digests and policies.
#include <tessark/TessarkCert.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkLib.h>

#include "cert/CertShared.h"
#include "cert/SigCheck.h"
#include "internal/Sha1.h"
#include "internal/FileName.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/Sha1.h"

using namespace tessark;

namespace {

// Drops the OpenSSL errors raised inside one operation: its failures are
// reported through the library's own error codes.
class OpenSslErrorScope {
public:
    // Sets a mark in the thread's OpenSSL error queue, so the destructor removes only the errors
    // queued after it and leaves any that were already queued.
    OpenSslErrorScope() { ERR_set_mark(); }
    // Runs on every return path, including early returns from the TSRK_RETURN macros, because the
    // scope object is declared before the checks.
    ~OpenSslErrorScope() { ERR_pop_to_mark(); }
    OpenSslErrorScope(const OpenSslErrorScope&) = delete;
    OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;
};

// The only keys the utilities hand out: RSA of a supported size.
bool isSupportedRsaKey(const EVP_PKEY* key) {
    // Null, non-RSA and other key types fail here, so readers report ERR_PRIVKEY_READ or
    // ERR_PUBKEY_READ for them instead of handing them out.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
    int bits = EVP_PKEY_get_bits(key);
    // Both bounds are inclusive: a key exactly TSRK_RSA_MIN_BITS or TSRK_RSA_MAX_BITS long is
    // accepted.
    return bits >= TSRK_RSA_MIN_BITS && bits <= TSRK_RSA_MAX_BITS;
}

// A file being written through a BIO; the file is closed (and its close
// checked) by finish().
struct OutFile {
    // Declared before bio, so the bio is destroyed first and never outlives the stream it writes
    // to.
    FilePtr file;
    BioPtr bio;
    // Both members must be set: openForWriting can return with the file open but no BIO, and
    // callers treat that as an open failure.
    explicit operator bool() const { return file && bio; }
    BIO* get() const { return bio.get(); }
    // False when any write, the flush or the close failed.
    bool finish() {
        // Flushing first pushes the BIO's data into the stdio stream before the stream's error
        // flag is read.
        bool ok = BIO_flush(bio.get()) == 1;
        // The BIO is dropped before fclose, so it never refers to a closed FILE.
        bio.reset();
        // Catches write failures from any earlier fwrite on the stream, not only from the flush.
        if (std::ferror(file.get())) ok = false;
        // release() hands the stream to fclose so FilePtr does not close it a second time; fclose
        // can still fail while writing the last buffered bytes.
        if (std::fclose(file.release()) != 0) ok = false;
        return ok;
    }
};

// Opens a file for writing; private key files get owner-only permissions,
// also when they existed before.
OutFile openForWriting(const char* name, bool secret) {
    OutFile out;
    // The descriptor is taken out of its owner, so every failure path below must close it by hand.
    // The mode only applies when the file is created; an existing file keeps its mode, which the
    // fchmod below deals with.
    int fd = openFileFd(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644).release();
    // Both members stay empty, so the caller's bool test reports the open failure.
    if (fd < 0) return out;
    // Narrow a regular file only: a device such as a terminal or a pipe
    // keeps its own permissions.
    struct stat st;
    // Narrows only when group or others have any bit: an existing 0644 key file becomes 0600,
    // while a 0600 or 0400 file is left alone. If fstat fails, no narrowing is tried and writing
    // goes on; if fchmod fails, the open is abandoned.
    if (secret && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return out;
    }
    // On success the FILE owns the descriptor; on failure the descriptor is still open and is
    // closed below.
    out.file.reset(::fdopen(fd, "wb"));
    if (!out.file) {
        ::close(fd);
        return out;
    }
    // BIO_NOCLOSE leaves the closing to finish(). A failed BIO_new_fp leaves bio empty, and the
    // returned object then tests false.
    out.bio.reset(BIO_new_fp(out.file.get(), BIO_NOCLOSE));
    return out;
}

// An ASN.1 string as UTF-8: UTF8String as it is, others converted.
bool asn1ToUtf8(const ASN1_STRING* s, std::string& out) {
    // Cleared first, so a failed conversion leaves the output empty rather than holding old text.
    out.clear();
    if (!s) return false;
    // UTF8String bytes are copied with their explicit length, unchecked, so embedded zero bytes
    // are kept.
    if (ASN1_STRING_type(s) == V_ASN1_UTF8STRING) {
        out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                   static_cast<size_t>(ASN1_STRING_length(s)));
        return true;
    }
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the result and returns a negative length when the string type
    // or its contents cannot be converted.
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len < 0) return false;
    // The converted text is freed when owner leaves scope, after it has been copied into out.
    OpenSslMemPtr owner(utf8);
    out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    return true;
}

// A copy of `text` on the C heap (the library's string fields use malloc).
char* heapCopy(const std::string& text) {
    // One extra byte for the terminator; returns null when allocation fails, which callers report
    // as a bad allocation.
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (p) {
        std::memcpy(p, text.data(), text.size());
        p[text.size()] = 0;
    }
    return p;
}

// Name text: "SN=value/SN=value" (nid < 0), or the values of one attribute
// type separated by line feeds.
int nameText(const X509_NAME* name, int onlyNid, std::string& out) {
    out.clear();
    // Entries are walked in encoding order, so both output forms keep the order of the name in the
    // certificate.
    int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; i++) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (!entry) continue;
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        // Attributes whose OID OpenSSL does not know are left out of the text.
        if (nid == NID_undef) continue;
        // With a filter, only entries of that type are kept; with onlyNid below zero, all are
        // kept.
        if (onlyNid >= 0 && nid != onlyNid) continue;
        const char* sn = OBJ_nid2sn(nid);
        if (!sn) continue;
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        std::string value;
        // A value that cannot be converted stops the whole text with error 120. out may then hold
        // partial text, which is why callers free the buffer on error.
        if (!TSRK_CHECK(asn1ToUtf8(data, value), 120)) return 120;
        tsrkDebug(5, "tsrkCertGetDN", "NameEntry nid: %d type: %d len: %d item: %s value: '%s'", nid,
                  ASN1_STRING_type(data), ASN1_STRING_length(data), sn, value.c_str());
        // For a subject CN=A, O=B, CN=C: filtering on commonName gives "A\nC", and no filter gives
        // "CN=A/O=B/CN=C".
        if (onlyNid >= 0) {
            if (!out.empty()) out += '\n';
        } else {
            if (!out.empty()) out += '/';
            out += sn;
            out += '=';
        }
        out += value;
    }
    return ERR_OK;
}

// Replaces the buffer's content by `text`; an empty text leaves it empty.
int storeText(TessarkMemBuf* buf, const std::string& text) {
    // The old content is freed first, so an empty text leaves the buffer with no memory at all;
    // readCertPoliciesFromOU relies on pMem being null in that case.
    tsrkMemBuf_free(buf);
    if (text.empty()) return ERR_OK;
    return tsrkMemAppendData(buf, text.data(), static_cast<long>(text.size()));
}

// Adds one zeroed record at the end of a policy array.
int growPolicies(PolicyIdentifier** pPolicies, int* nPols) {
    // realloc of a null pointer allocates, so the first call works when *pPolicies is null and
    // *nPols is 0.
    size_t n = static_cast<size_t>(*nPols) + 1;
    void* grown = std::realloc(*pPolicies, n * sizeof(PolicyIdentifier));
    // On failure the old array and *nPols are unchanged, so the caller can still free every record
    // it already has.
    TSRK_RETURN_IF_BAD_ALLOC(grown);
    *pPolicies = static_cast<PolicyIdentifier*>(grown);
    // Zeroing makes the new record's strings null, so PolicyIdentifiers_free can free a record
    // that was only partly filled.
    std::memset(&(*pPolicies)[n - 1], 0, sizeof(PolicyIdentifier));
    *nPols = static_cast<int>(n);
    return ERR_OK;
}

// Replaces an owned text field by a copy of `text`.
int setField(char** field, const std::string& text) {
    // The copy is made before the old value is freed, so an allocation failure leaves the field as
    // it was.
    char* copy = heapCopy(text);
    TSRK_RETURN_IF_BAD_ALLOC(copy);
    std::free(*field);
    *field = copy;
    return ERR_OK;
}

// Decimal text of an ASN.1 integer, or an empty string when the conversion fails.
std::string integerText(const ASN1_INTEGER* value) {
    BignumPtr bn(ASN1_INTEGER_to_BN(value, nullptr));
    if (!bn) return std::string();
    char* dec = BN_bn2dec(bn.get());
    if (!dec) return std::string();
    OpenSslMemPtr owner(dec);
    return std::string(dec);
}

// The user-notice qualifier: the explicit text, replaced by the notice
// reference (organization and numbers) when there is one.
int readUserNotice(const USERNOTICE* notice, PolicyIdentifier* pol) {
    // A missing notice leaves the record's notice field as it was.
    if (!notice) return ERR_OK;
    if (notice->exptext) {
        std::string text;
        if (asn1ToUtf8(notice->exptext, text)) {
            tsrkDebug(4, "readCertPolicies", "Exptext: %d - '%s'", ASN1_STRING_length(notice->exptext), text.c_str());
            TSRK_RETURN_IF_ERR(setField(&pol->szUserNotice, text));
        }
    }
    // A notice reference replaces the explicit text when both are present. With organization "Org"
    // and numbers 1 and 2 the text is "Org 1, 2"; if the organization cannot be converted, it is "
    // 1, 2".
    if (notice->noticeref) {
        std::string text;
        asn1ToUtf8(notice->noticeref->organization, text);
        text += ' ';
        STACK_OF(ASN1_INTEGER)* nums = notice->noticeref->noticenos;
        for (int i = 0; i < sk_ASN1_INTEGER_num(nums); i++) {
            if (i) text += ", ";
            text += integerText(sk_ASN1_INTEGER_value(nums, i));
        }
        TSRK_RETURN_IF_ERR(setField(&pol->szUserNotice, text));
    }
    return ERR_OK;
}

// Appends one record per policy of the certificate-policies extension.
int readPolicyExtension(X509* pX509, PolicyIdentifier** pPolicies, int* nPols) {
    int crit = 0;
    CertificatePoliciesPtr pols(
        static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(pX509, NID_certificate_policies, &crit, nullptr)));
    if (!pols) return ERR_OK;
    for (int i = 0; i < sk_POLICYINFO_num(pols.get()); i++) {
        const POLICYINFO* info = sk_POLICYINFO_value(pols.get(), i);
        // The record is added before it is filled, so on a later failure it is still counted and
        // freed with the others by readCertPolicies.
        TSRK_RETURN_IF_ERR(growPolicies(pPolicies, nPols));
        PolicyIdentifier* pol = &(*pPolicies)[*nPols - 1];
        char oid[512] = {0};
        // no_name 0 gives a known OID's long name instead of its dotted numbers; text longer than
        // the buffer is truncated.
        OBJ_obj2txt(oid, sizeof(oid), info->policyid, 0);
        TSRK_RETURN_IF_ERR(setField(&pol->szOID, oid));
        for (int q = 0; q < sk_POLICYQUALINFO_num(info->qualifiers); q++) {
            const POLICYQUALINFO* qual = sk_POLICYQUALINFO_value(info->qualifiers, q);
            // Only CPS URI and user-notice qualifiers are read. Each later one of the same kind
            // replaces the earlier value in the record.
            switch (OBJ_obj2nid(qual->pqualid)) {
                case NID_id_qt_cps: {
                    std::string uri;
                    if (asn1ToUtf8(qual->d.cpsuri, uri)) TSRK_RETURN_IF_ERR(setField(&pol->szCPS, uri));
                    break;
                }
                case NID_id_qt_unotice:
                    TSRK_RETURN_IF_ERR(readUserNotice(qual->d.usernotice, pol));
                    break;
                default:
                    break;
            }
        }
    }
    return ERR_OK;
}

// Decodes a private key held in memory. A format other than PEM or DER reads nothing and ends in
// ERR_NULL_KEY_POINTER.
int readKeyFromMemory(EVP_PKEY** privKey, const TessarkMemBuf& data, const char* passwd, int format) {
    EvpPkeyPtr key;
    // BIO_new_mem_buf takes an int length, so buffers above INT_MAX are treated like empty ones.
    if (!data.pMem || data.nLen <= 0 || data.nLen > INT_MAX) {
        // An empty file holds no key.
    } else if (format == FILE_FORMAT_PEM) {
        BioPtr bio(BIO_new_mem_buf(data.pMem, static_cast<int>(data.nLen)));
        TSRK_RETURN_IF_BAD_ALLOC(bio);
        // The password reaches pemkey_callback as userdata; the same call reads both encrypted and
        // plain PEM keys.
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, pemkey_callback, const_cast<char*>(passwd)));
    } else if (format == FILE_FORMAT_DER) {
        const unsigned char* p = static_cast<const unsigned char*>(data.pMem);
        // d2i_AutoPrivateKey works out the key type itself, but it reads only unencrypted DER
        // keys.
        key.reset(d2i_AutoPrivateKey(nullptr, &p, data.nLen));
        if (!key) {
            // An encrypted PKCS#8 key in DER.
            BioPtr bio(BIO_new_mem_buf(data.pMem, static_cast<int>(data.nLen)));
            TSRK_RETURN_IF_BAD_ALLOC(bio);
            key.reset(d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, pemkey_callback, const_cast<char*>(passwd)));
        }
    }
    // An empty buffer, unparsable data and a wrong password all end here with the same code.
    TSRK_RETURN_IF_NOT(key, ERR_NULL_KEY_POINTER);
    // A key that is not supported RSA is freed by its owner on this return.
    TSRK_RETURN_IF_NOT(isSupportedRsaKey(key.get()), ERR_PRIVKEY_READ);
    *privKey = key.release();
    return ERR_OK;
}

int writeKey(BIO* bio, EVP_PKEY* privKey, const char* passwd, int format) {
    // DER keys are written unencrypted: passwd is ignored. i2d_PrivateKey_bio returns 1 on
    // success.
    if (format == FILE_FORMAT_DER) return i2d_PrivateKey_bio(bio, privKey) == 1;
    // A null or empty password writes plain PEM; otherwise the key is encrypted with Triple-DES
    // CBC, the passphrase supplied through pemkey_callback.
    bool encrypt = passwd && *passwd;
    const EVP_CIPHER* cipher = encrypt ? EVP_des_ede3_cbc() : nullptr;
    return PEM_write_bio_PrivateKey(bio, privKey, cipher, nullptr, 0, encrypt ? pemkey_callback : nullptr,
                                    const_cast<char*>(encrypt ? passwd : nullptr)) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading and writing certificates and keys

int ReadCertificate(X509** x509, const char* szCertfile) {
    OpenSslErrorScope openSslErrors;
    TSRK_RETURN_IF_NULL_PARAM(x509);
    TSRK_RETURN_IF_NULL_PARAM(szCertfile);
    BioPtr in = openFileBio(szCertfile, "rb");
    TSRK_RETURN_IF_NOT(in, ERR_FILE_READ);
    // Only the first PEM certificate in the file is read; a DER file yields no certificate and
    // ERR_NULL_CERT_POINTER.
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    TSRK_RETURN_IF_NOT(cert, ERR_NULL_CERT_POINTER);
    *x509 = cert.release();
    return ERR_OK;
}

int ReadCertificateByPKCS12(X509** x509, const char* pkcs12file, const char* passwd, EVP_PKEY** pkey) {
    OpenSslErrorScope openSslErrors;
    TSRK_RETURN_IF_NULL_PARAM(x509);
    TSRK_RETURN_IF_NULL_PARAM(pkcs12file);
    TSRK_RETURN_IF_NULL_PARAM(pkey);
    BioPtr in = openFileBio(pkcs12file, "rb");
    // A file that cannot be opened is reported as ERR_NULL_POINTER here, unlike ReadCertificate's
    // ERR_FILE_READ.
    TSRK_RETURN_IF_NOT(in, ERR_NULL_POINTER);
    Pkcs12Ptr p12(d2i_PKCS12_bio(in.get(), nullptr));
    // Error 82 covers data that is not PKCS#12 as well as a parse failure or a missing certificate
    // below.
    TSRK_RETURN_IF_NOT(p12, 82);
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawCa = nullptr;
    int parsed = PKCS12_parse(p12.get(), passwd, &rawKey, &rawCert, &rawCa);
    // The outputs are wrapped before parsed is tested, so whatever PKCS12_parse did return is
    // freed on every exit; the CA chain is always dropped.
    EvpPkeyPtr key(rawKey);
    X509Ptr cert(rawCert);
    X509StackPtr ca(rawCa);
    TSRK_RETURN_IF_NOT(parsed == 1, 82);
    TSRK_RETURN_IF_NOT(cert, 82);
    TSRK_RETURN_IF_NOT(key, ERR_PRIVKEY_READ);
    TSRK_RETURN_IF_NOT(isSupportedRsaKey(key.get()), ERR_PRIVKEY_READ);
    *x509 = cert.release();
    *pkey = key.release();
    return ERR_OK;
}

X509* decodeCert(const char* pemData) {
    OpenSslErrorScope openSslErrors;
    if (!pemData) {
        TSRK_RECORD(ERR_NULL_POINTER, "(pemData)");
        return nullptr;
    }
    // Length -1 makes BIO_new_mem_buf use strlen, so pemData must be NUL-terminated.
    BioPtr in(BIO_new_mem_buf(pemData, -1));
    TSRK_RETURN_VALUE_IF_BAD_ALLOC(in, nullptr);
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    TSRK_RETURN_VALUE_IF_NOT(cert, ERR_CERT_READ, nullptr);
    return cert.release();
}

namespace {

// The certificates a thread decoded last, by their DER bytes. A container
// names the same few certificates again and again (the signer's, the
// responder's), and decoding one costs far more than comparing its bytes, so
// a repeated decoding hands out another reference to the same certificate.
// Only whole, exact DER encodings are kept: a certificate followed by other
// bytes is decoded afresh.
class RecentCerts {
public:
    // A linear scan of at most eight entries; a hit needs the same length and identical bytes.
    X509* find(const unsigned char* der, int len) {
        for (Entry& e : entries_) {
            if (e.cert && e.der.size() == static_cast<size_t>(len) && std::memcmp(e.der.data(), der, e.der.size()) == 0) {
                // If the reference count cannot be raised, the caller decodes afresh instead.
                if (X509_up_ref(e.cert.get()) != 1) return nullptr;
                // The caller gets its own reference and the cache keeps another. Repeated decodes
                // in one thread return the same X509 object, so changes one caller makes to it are
                // seen by later callers.
                return e.cert.get();
            }
        }
        return nullptr;
    }
    void keep(const unsigned char* der, int len, X509* cert) {
        // The cache takes its own reference; if it cannot, nothing is stored and the caller's
        // certificate is unaffected.
        if (X509_up_ref(cert) != 1) return;
        // Slots are reused round-robin: after eight certificates have been kept, the ninth
        // overwrites slot 0, the oldest one.
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        // reset drops the cache's reference to the certificate being evicted.
        e.cert.reset(cert);
        e.der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    }

private:
    static constexpr size_t kEntries = 8;
    struct Entry {
        std::string der;
        X509Ptr cert;
    };
    Entry entries_[kEntries];
    size_t next_ = 0;
};
// One cache per thread, so lookups need no locking and no thread ever sees another thread's
// certificates.
thread_local RecentCerts t_recentCerts;

}  // namespace

X509* tessark::decodeCertDer(const unsigned char* der, long len) {
    // The length must fit in an int for the cache and d2i_X509 calls below.
    if (!der || len <= 0 || len > INT_MAX) return nullptr;
    const int n = static_cast<int>(len);
    if (X509* known = t_recentCerts.find(der, n)) return known;
    const unsigned char* p = der;
    X509Ptr cert(d2i_X509(nullptr, &p, n));
    // Trailing bytes after the certificate make this call fail, unlike tsrkDecodeX509Data.
    if (!cert || p != der + n) return nullptr;
    t_recentCerts.keep(der, n, cert.get());
    return cert.release();
}

int tsrkDecodeX509Data(X509** ppX509, const unsigned char* certData, int certLen) {
    OpenSslErrorScope openSslErrors;
    TSRK_RETURN_IF_NULL_PARAM(ppX509);
    TSRK_RETURN_IF_NULL_PARAM(certData);
    X509Ptr cert;
    // A length of zero or less skips decoding and ends in ERR_CERT_INVALID.
    if (certLen > 0) {
        cert.reset(t_recentCerts.find(certData, certLen));
        if (!cert) {
            const unsigned char* p = certData;
            cert.reset(d2i_X509(nullptr, &p, certLen));
            // With trailing bytes the certificate is still returned but not cached: 1200 bytes
            // holding an 1180-byte certificate decode, and the next call decodes them again.
            if (cert && p == certData + certLen) t_recentCerts.keep(certData, certLen, cert.get());
        }
    }
    tsrkDebug(4, "tsrkDecodeX509Data", "Decoding %d bytes DER data - cert %s", certLen, cert ? "OK" : "ERROR");
    TSRK_RETURN_IF_NOT(cert, ERR_CERT_INVALID);
    *ppX509 = cert.release();
    return ERR_OK;
}

int encodeCert(const X509* x509, char* encodedCert, int* encodedCertLen) {
    TSRK_RETURN_IF_NULL_PARAM(encodedCertLen);
    // Null inputs set the length to 0 before the macros report which one was missing.
    if (!x509 || !encodedCert) {
        *encodedCertLen = 0;
        TSRK_RETURN_IF_NULL_PARAM(x509);
        TSRK_RETURN_IF_NULL_PARAM(encodedCert);
    }
    // With a null output pointer, i2d_X509 returns only the length it would write.
    int needed = i2d_X509(x509, nullptr);
    if (!TSRK_CHECK(needed > 0, ERR_CERT_INVALID)) {
        *encodedCertLen = 0;
        return ERR_CERT_INVALID;
    }
    // When the buffer is too small, the needed length is written back so the caller can retry:
    // *encodedCertLen 1000 with 1234 needed gives ERR_BUF_LEN and 1234.
    if (!TSRK_CHECK(needed <= *encodedCertLen, ERR_BUF_LEN)) {
        *encodedCertLen = needed;
        return ERR_BUF_LEN;
    }
    unsigned char* p = reinterpret_cast<unsigned char*>(encodedCert);
    *encodedCertLen = i2d_X509(x509, &p);
    return ERR_OK;
}

int saveCert(X509* cert, const char* szFileName, int nFormat) {
    TSRK_RETURN_IF_NULL_PARAM(cert);
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NOT(nFormat == FILE_FORMAT_DER || nFormat == FILE_FORMAT_PEM, ERR_INVALID_PARAMETER);
    // Not secret: a newly created file gets mode 0644.
    OutFile out = openForWriting(szFileName, false);
    TSRK_RETURN_IF_NOT(out, ERR_FILE_WRITE);
    int ok = nFormat == FILE_FORMAT_PEM ? PEM_write_bio_X509(out.get(), cert) : i2d_X509_bio(out.get(), cert);
    // finish always runs, so the file is closed even when the write failed.
    bool written = out.finish();
    TSRK_RETURN_IF_NOT(ok == 1 && written, ERR_FILE_WRITE);
    return ERR_OK;
}

int GetPublicKey(EVP_PKEY** pubKey, const X509* x509) {
    OpenSslErrorScope openSslErrors;
    TSRK_RETURN_IF_NULL_PARAM(pubKey);
    TSRK_RETURN_IF_NULL_PARAM(x509);
    // get0 takes no reference; the up_ref below gives the caller one of its own to free.
    EVP_PKEY* key = X509_get0_pubkey(x509);
    TSRK_RETURN_IF_NOT(key, ERR_NULL_KEY_POINTER);
    TSRK_RETURN_IF_NOT(isSupportedRsaKey(key), ERR_PUBKEY_READ);
    TSRK_RETURN_IF_NOT(EVP_PKEY_up_ref(key) == 1, ERR_NULL_KEY_POINTER);
    *pubKey = key;
    return ERR_OK;
}

int ReadPublicKey(EVP_PKEY** PublicKey, const char* szCertfile) {
    TSRK_RETURN_IF_NULL_PARAM(PublicKey);
    TSRK_RETURN_IF_NULL_PARAM(szCertfile);
    X509* raw = nullptr;
    // Only the first PEM certificate in the file is used, with ReadCertificate's error codes.
    TSRK_RETURN_IF_ERR(ReadCertificate(&raw, szCertfile));
    X509Ptr cert(raw);
    return GetPublicKey(PublicKey, cert.get());
}

int ReadPrivateKey(EVP_PKEY** privKey, const char* keyfile, const char* passwd, int format) {
    OpenSslErrorScope openSslErrors;
    TSRK_RETURN_IF_NULL_PARAM(privKey);
    TSRK_RETURN_IF_NULL_PARAM(keyfile);
    // passwd is required even for an unencrypted key file.
    TSRK_RETURN_IF_NULL_PARAM(passwd);
    MemBuf data;
    int err = tsrkReadFile(keyfile, data.get());
    if (err == ERR_OK) err = readKeyFromMemory(privKey, *data.get(), passwd, format);
    // The file may hold an unencrypted key: do not leave it in freed memory.
    if (data->pMem) OPENSSL_cleanse(data->pMem, static_cast<size_t>(data->nLen));
    return err;
}

int ReadRSAPrivateKey(EVP_PKEY** privKey, const char* keyfile, const char* passwd, int format) {
    // Same reader as ReadPrivateKey, so only supported RSA keys are returned.
    return ReadPrivateKey(privKey, keyfile, passwd, format);
}

int WritePrivateKey(EVP_PKEY* privKey, const char* keyfile, const char* passwd, int format) {
    TSRK_RETURN_IF_NULL_PARAM(privKey);
    TSRK_RETURN_IF_NULL_PARAM(keyfile);
    TSRK_RETURN_IF_NOT(format == FILE_FORMAT_DER || format == FILE_FORMAT_PEM, ERR_INVALID_PARAMETER);
    // Secret: owner-only permissions, narrowed on an existing file as well.
    OutFile out = openForWriting(keyfile, true);
    TSRK_RETURN_IF_NOT(out, ERR_FILE_WRITE);
    bool ok = writeKey(out.get(), privKey, passwd, format);
    bool written = out.finish();
    TSRK_RETURN_IF_NOT(ok && written, ERR_FILE_WRITE);
    return ERR_OK;
}

int tsrkWriteKeyAndCertPem(EVP_PKEY* privKey, X509* pCert, const char* keyfile, const char* passwd) {
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    TSRK_RETURN_IF_NULL_PARAM(privKey);
    TSRK_RETURN_IF_NULL_PARAM(keyfile);
    OutFile out = openForWriting(keyfile, true);
    TSRK_RETURN_IF_NOT(out, ERR_FILE_WRITE);
    // The certificate comes first and the key after it in the same file; if the certificate write
    // fails, the key is not written.
    bool ok = PEM_write_bio_X509(out.get(), pCert) == 1 && writeKey(out.get(), privKey, passwd, FILE_FORMAT_PEM);
    bool written = out.finish();
    TSRK_RETURN_IF_NOT(ok && written, ERR_FILE_WRITE);
    return ERR_OK;
}

// PEM password callback: copies the NUL-terminated password passed as userdata into OpenSSL's
// buffer and returns its length.
int pemkey_callback(char* buf, int size, int /*rwflag*/, void* userdata) {
    if (!buf || !userdata) {
        TSRK_RECORD(ERR_NULL_POINTER, buf ? "(userdata)" : "(buf)");
        return 0;
    }
    if (size <= 0) return 0;
    // The buffer is zeroed first, so no old bytes remain after the copied password.
    std::memset(buf, 0, static_cast<size_t>(size));
    const char* pass = static_cast<const char*>(userdata);
    size_t len = std::strlen(pass);
    // Longer passwords are cut to the buffer size: a 10-character password with size 8 gives 8
    // bytes.
    if (len > static_cast<size_t>(size)) len = static_cast<size_t>(size);
    std::memcpy(buf, pass, len);
    return static_cast<int>(len);
}

// ---------------------------------------------------------------------------
// Serial numbers

int ReadCertSerialNumber(char* szSerial, int nMaxLen, X509* x509) {
    TSRK_RETURN_IF_NOT(x509, ERR_NULL_CERT_POINTER);
    TSRK_RETURN_IF_NOT(szSerial, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(nMaxLen > 0, ERR_BUF_LEN);
    // Zeroed first, and keep is at most nMaxLen - 1, so the result is always NUL-terminated.
    std::memset(szSerial, 0, static_cast<size_t>(nMaxLen));
    int err = ERR_OK;
    BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509), nullptr));
    char* dec = bn ? BN_bn2dec(bn.get()) : nullptr;
    OpenSslMemPtr owner(dec);
    if (!TSRK_CHECK(dec, ERR_NULL_SER_NUM_POINTER)) {
        err = ERR_NULL_SER_NUM_POINTER;
    } else {
        size_t len = std::strlen(dec);
        // Serial "123456" with nMaxLen 4 keeps "123" and returns ERR_BUF_LEN; with nMaxLen 7 it
        // fits.
        size_t keep = len < static_cast<size_t>(nMaxLen) ? len : static_cast<size_t>(nMaxLen) - 1;
        std::memcpy(szSerial, dec, keep);
        if (!TSRK_CHECK(len < static_cast<size_t>(nMaxLen), ERR_BUF_LEN)) err = ERR_BUF_LEN;
    }
    // Queued OpenSSL errors from the conversion are logged at debug level 3.
    tessark::logOpenSslErrorQueue(3);
    return err;
}

int GetCertSerialNumber(char* szSerial, int nMaxLen, const char* szCertfile) {
    TSRK_RETURN_IF_NULL_PARAM(szSerial);
    TSRK_RETURN_IF_NULL_PARAM(szCertfile);
    X509* raw = nullptr;
    TSRK_RETURN_IF_ERR(ReadCertificate(&raw, szCertfile));
    X509Ptr cert(raw);
    return ReadCertSerialNumber(szSerial, nMaxLen, cert.get());
}

// ---------------------------------------------------------------------------
// Issuer checks

int isCertSignedBy(X509* cert, const char* cafile) {
    OpenSslErrorScope openSslErrors;
    TSRK_RETURN_IF_NULL_PARAM(cert);
    TSRK_RETURN_IF_NULL_PARAM(cafile);
    EVP_PKEY* raw = nullptr;
    // Every ReadPublicKey failure, including a CA key that is not supported RSA, becomes
    // ERR_PUBKEY_READ.
    if (ReadPublicKey(&raw, cafile) != ERR_OK || !raw) TSRK_RETURN_ERROR(ERR_PUBKEY_READ, "");
    EvpPkeyPtr key(raw);
    // As with X509_verify, only 1 means verified; 0 and negative results both map to 81.
    int verified = tessark::certSignedByKey(cert, key.get());
    TSRK_RETURN_IF_NOT(verified == 1, 81);
    return ERR_OK;
}

int isCertSignedByCERT(X509* cert, X509* caCert) {
    TSRK_RETURN_IF_NULL_PARAM(cert);
    TSRK_RETURN_IF_NULL_PARAM(caCert);
    EVP_PKEY* raw = nullptr;
    if (GetPublicKey(&raw, caCert) != ERR_OK || !raw) TSRK_RETURN_ERROR(ERR_PUBKEY_READ, "");
    EvpPkeyPtr key(raw);
    std::string issuer, subject, subjectsIssuer;
    // The three names are read for the debug line only; their results do not affect the outcome.
    nameText(X509_get_subject_name(caCert), NID_commonName, issuer);
    nameText(X509_get_subject_name(cert), NID_commonName, subject);
    nameText(X509_get_issuer_name(cert), NID_commonName, subjectsIssuer);
    tsrkDebug(4, "isCertSignedByCERT", "Issuer: %s, Subject: %s, Subjects-issuer: %s", issuer.c_str(),
              subject.c_str(), subjectsIssuer.c_str());
    int verified = tessark::certSignedByKey(cert, key.get());
    tsrkDebug(4, "isCertSignedByCERT", "verify: %d", verified);
    tessark::logOpenSslErrorQueue(3);
    TSRK_RETURN_IF_NOT(verified == 1, 81);
    return ERR_OK;
}

// ---------------------------------------------------------------------------
// Digests

namespace {

int storeDigest(TessarkMemBuf* pMemBuf, const unsigned char* md, unsigned int len) {
    pMemBuf->pMem = nullptr;
    pMemBuf->nLen = 0;
    // 30 bytes leave room for a 20-byte SHA-1 digest and the terminator written below.
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(pMemBuf, 30));
    std::memcpy(pMemBuf->pMem, md, len);
    pMemBuf->nLen = static_cast<long>(len);
    // The terminator follows the digest but is not counted in nLen.
    static_cast<unsigned char*>(pMemBuf->pMem)[len] = 0;
    return ERR_OK;
}

}  // namespace

int tsrkCertGetDigest(X509* pCert, TessarkMemBuf* pMemBuf) {
    OpenSslErrorScope openSslErrors;
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    TSRK_RETURN_IF_NULL_PARAM(pMemBuf);
    unsigned char md[kSha1Len];
    TSRK_RETURN_IF_NOT(sha1Cert(pCert, md), ERR_X509_DIGEST);
    return storeDigest(pMemBuf, md, kSha1Len);
}

int tsrkCertGetPubkeyDigest(X509* pCert, TessarkMemBuf* pMemBuf) {
    OpenSslErrorScope openSslErrors;
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    TSRK_RETURN_IF_NULL_PARAM(pMemBuf);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // X509_pubkey_digest hashes the public key's bit string, not the whole certificate; SHA-1
    // gives 20 bytes.
    TSRK_RETURN_IF_NOT(X509_pubkey_digest(pCert, tessark::sha1Md(), md, &len) == 1 && len <= 30, ERR_X509_DIGEST);
    return storeDigest(pMemBuf, md, len);
}

// ---------------------------------------------------------------------------
// Distinguished names

int tsrkCertGetDNFromName(const X509_NAME* pName, TessarkMemBuf* pMemBuf) {
    OpenSslErrorScope openSslErrors;
    TSRK_RETURN_IF_NULL_PARAM(pName);
    TSRK_RETURN_IF_NULL_PARAM(pMemBuf);
    try {
        std::string text;
        // With no filter the text has the "SN=value/SN=value" form, e.g. "C=EE/O=Org/CN=Name".
        int err = nameText(pName, -1, text);
        // On error the buffer is freed, so callers never see partial text.
        if (err != ERR_OK) {
            tsrkMemBuf_free(pMemBuf);
            return err;
        }
        return storeText(pMemBuf, text);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkCertGetDN(X509* pCert, TessarkMemBuf* pMemBuf, int bIssuer) {
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    TSRK_RETURN_IF_NULL_PARAM(pMemBuf);
    // Any nonzero bIssuer selects the issuer name.
    const X509_NAME* name = bIssuer ? X509_get_issuer_name(pCert) : X509_get_subject_name(pCert);
    TSRK_RETURN_IF_NOT(name, ERR_NULL_POINTER);
    return tsrkCertGetDNFromName(name, pMemBuf);
}

int tsrkCertGetIssuerDN(X509* pCert, TessarkMemBuf* pMemBuf) { return tsrkCertGetDN(pCert, pMemBuf, 1); }
int tsrkCertGetSubjectDN(X509* pCert, TessarkMemBuf* pMemBuf) { return tsrkCertGetDN(pCert, pMemBuf, 0); }

int tsrkCertGetDNPart(X509* pCert, TessarkMemBuf* pMemBuf, int nNid, int bIssuer) {
    OpenSslErrorScope openSslErrors;
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    TSRK_RETURN_IF_NULL_PARAM(pMemBuf);
    const X509_NAME* name = bIssuer ? X509_get_issuer_name(pCert) : X509_get_subject_name(pCert);
    TSRK_RETURN_IF_NOT(name, ERR_NULL_POINTER);
    try {
        std::string text;
        // With a type such as NID_givenName, each given name in the name appears on its own line.
        int err = nameText(name, nNid < 0 ? NID_undef : nNid, text);
        if (err != ERR_OK) {
            tsrkMemBuf_free(pMemBuf);
            return err;
        }
        return storeText(pMemBuf, text);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkCertGetSubjectCN(X509* c, TessarkMemBuf* b) { return tsrkCertGetDNPart(c, b, NID_commonName, 0); }
int tsrkCertGetIssuerCN(X509* c, TessarkMemBuf* b) { return tsrkCertGetDNPart(c, b, NID_commonName, 1); }
int tsrkCertGetSubjectFirstName(X509* c, TessarkMemBuf* b) { return tsrkCertGetDNPart(c, b, NID_givenName, 0); }
int tsrkCertGetSubjectLastName(X509* c, TessarkMemBuf* b) { return tsrkCertGetDNPart(c, b, NID_surname, 0); }
// NID_serialNumber is the subject name's serialNumber attribute, not the certificate's serial
// number.
int tsrkCertGetSubjectPerCode(X509* c, TessarkMemBuf* b) { return tsrkCertGetDNPart(c, b, NID_serialNumber, 0); }
int tsrkCertGetSubjectCountryName(X509* c, TessarkMemBuf* b) {
    return tsrkCertGetDNPart(c, b, NID_countryName, 0);
}
int tsrkCertGetSubjectOrganization(X509* c, TessarkMemBuf* b) {
    return tsrkCertGetDNPart(c, b, NID_organizationName, 0);
}
int tsrkCertGetSubjectOrganizationUnit(X509* c, TessarkMemBuf* b) {
    return tsrkCertGetDNPart(c, b, NID_organizationalUnitName, 0);
}

// ---------------------------------------------------------------------------
// Policies

int tsrkCertCopySubstring(const char* szSrc, const char* szLabel, const char* szTerminator, char** szDest) {
    TSRK_RETURN_IF_NULL_PARAM(szDest);
    *szDest = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(szSrc);
    TSRK_RETURN_IF_NULL_PARAM(szLabel);
    TSRK_RETURN_IF_NULL_PARAM(szTerminator);
    const char* start = std::strstr(szSrc, szLabel);
    // A missing label is not an error: the result is null.
    if (!start) return ERR_OK;
    start += std::strlen(szLabel);
    // An empty terminator makes end equal start, so the call then returns null.
    const char* end = *szTerminator ? std::strstr(start, szTerminator) : start;
    // Without a terminator the value runs to the end: "SP URI:x\nSP OID:1.2" with label "SP OID:"
    // and "\n" gives "1.2".
    if (!end) end = start + std::strlen(start);
    // An empty value is treated like a missing label.
    if (end == start) return ERR_OK;
    size_t len = static_cast<size_t>(end - start);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    TSRK_RETURN_IF_BAD_ALLOC(copy);
    std::memcpy(copy, start, len);
    copy[len] = 0;
    *szDest = copy;
    return ERR_OK;
}

int readCertPoliciesFromOU(X509* pX509, PolicyIdentifier** pPolicies, int* nPols) {
    TSRK_RETURN_IF_NULL_PARAM(pX509);
    TSRK_RETURN_IF_NULL_PARAM(pPolicies);
    TSRK_RETURN_IF_NULL_PARAM(nPols);
    MemBuf ou;
    TSRK_RETURN_IF_ERR(tsrkCertGetSubjectOrganizationUnit(pX509, ou.get()));
    // No organizational unit means no OU-based policy.
    if (!ou->pMem) return ERR_OK;
    // Several OUs are joined by line feeds, so the "\n" terminator stops each value at the end of
    // its own OU.
    const char* text = static_cast<const char*>(ou->pMem);
    char *desc = nullptr, *uri = nullptr, *oid = nullptr;
    int err = tsrkCertCopySubstring(text, "SP Desc:", "\n", &desc);
    if (err == ERR_OK) err = tsrkCertCopySubstring(text, "SP URI:", "\n", &uri);
    if (err == ERR_OK) err = tsrkCertCopySubstring(text, "SP OID:", "\n", &oid);
    // One record is added only when at least one label was found.
    if (err == ERR_OK && (desc || uri || oid)) err = growPolicies(pPolicies, nPols);
    if (err == ERR_OK && (desc || uri || oid)) {
        PolicyIdentifier* pol = &(*pPolicies)[*nPols - 1];
        pol->szOID = oid;
        pol->szCPS = uri;
        pol->szUserNotice = desc;
        // The record now owns the strings; nulling the locals keeps the frees below from releasing
        // them.
        desc = uri = oid = nullptr;
    }
    // Reached on every path; after an error it frees whatever was copied.
    std::free(desc);
    std::free(uri);
    std::free(oid);
    return err;
}

int readCertPolicies(X509* pX509, PolicyIdentifier** pPolicies, int* nPols) {
    OpenSslErrorScope openSslErrors;
    TSRK_RETURN_IF_NULL_PARAM(pX509);
    TSRK_RETURN_IF_NULL_PARAM(pPolicies);
    TSRK_RETURN_IF_NULL_PARAM(nPols);
    *pPolicies = nullptr;
    *nPols = 0;
    // Preset so that when the catch below runs, err still holds ERR_BAD_ALLOC.
    int err = ERR_BAD_ALLOC;
    try {
        // The OU record, if any, comes first, followed by one record per policy of the extension.
        err = readCertPoliciesFromOU(pX509, pPolicies, nPols);
        if (err == ERR_OK) err = readPolicyExtension(pX509, pPolicies, nPols);
    } catch (const std::bad_alloc&) {
        TSRK_SET_ERROR(ERR_BAD_ALLOC);
    }
    if (err != ERR_OK) {
        // Hand out all of the policies or none.
        PolicyIdentifiers_free(*pPolicies, *nPols);
        *pPolicies = nullptr;
        *nPols = 0;
    }
    return err;
}

// nPols must be the number of records in the array; a null array does nothing.
void PolicyIdentifiers_free(PolicyIdentifier* pPolicies, int nPols) {
    if (!pPolicies) return;
    for (int i = 0; i < nPols; i++) {
        std::free(pPolicies[i].szOID);
        std::free(pPolicies[i].szCPS);
        std::free(pPolicies[i].szUserNotice);
    }
    std::free(pPolicies);
}

int isCompanyCPSPolicy(const PolicyIdentifier* pPolicy) {
    // A substring search on the CPS text: any szCPS containing the fixed identifier counts,
    // whatever surrounds it.
    return pPolicy && pPolicy->szCPS && std::strstr(pPolicy->szCPS, "1.3.6.1.4.1.55555.5") ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Certificates as Base64 and PEM text

int tsrkDecodeX509PEMData(X509** ppX509, const char* certData, int certLen) {
    TSRK_RETURN_IF_NULL_PARAM(ppX509);
    TSRK_RETURN_IF_NULL_PARAM(certData);
    if (!TSRK_CHECK(certLen > 0, ERR_CERT_INVALID)) {
        tsrkDebug(4, "tsrkDecodeX509PEMData", "Decoding %d bytes PEM data - cert %s", certLen, "ERROR");
        return ERR_CERT_INVALID;
    }
    // Base64 never decodes to more bytes than it has characters.
    int capacity = certLen + 4;
    MallocPtr der(std::calloc(static_cast<size_t>(capacity), 1));
    TSRK_RETURN_IF_BAD_ALLOC(der);
    // In: the buffer's capacity; out: the number of bytes decode wrote.
    int derLen = capacity;
    // decode returns 1 on success; anything else, or an empty result, is reported as an invalid
    // certificate.
    int rc = decode(reinterpret_cast<const unsigned char*>(certData), certLen, static_cast<unsigned char*>(der.get()),
                    &derLen);
    int err;
    if (rc != 1 || derLen <= 0) {
        TSRK_RECORD(ERR_CERT_INVALID, "(decode(certData) == 1)");
        err = ERR_CERT_INVALID;
    } else {
        // The decoded bytes go through the thread's certificate cache like any other DER input.
        err = tsrkDecodeX509Data(ppX509, static_cast<const unsigned char*>(der.get()), derLen);
    }
    tsrkDebug(4, "tsrkDecodeX509PEMData", "Decoding %d bytes PEM data - cert %s", certLen,
              err == ERR_OK ? "OK" : "ERROR");
    return err;
}

int getCertPEM(X509* cert, int bHeaders, char** buf) {
    TSRK_RETURN_IF_NULL_PARAM(buf);
    TSRK_RETURN_IF_NULL_PARAM(cert);
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----\n";
    static const char kEnd[] = "\n-----END CERTIFICATE-----";
    // The first call only sizes the DER; the second writes it into the string.
    int derLen = i2d_X509(cert, nullptr);
    TSRK_RETURN_IF_NOT(derLen > 0, ERR_CERT_INVALID);
    std::string der(static_cast<size_t>(derLen), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&der[0]);
    i2d_X509(cert, &p);
    // Base64 needs about 4/3 of derLen plus line breaks: 1000 DER bytes get 2200 bytes of room, 28
    // of them for the BEGIN line.
    size_t size = 2 * static_cast<size_t>(derLen) + 200;
    char* text = static_cast<char*>(std::calloc(size, 1));
    TSRK_RETURN_IF_BAD_ALLOC(text);
    size_t pos = 0;
    if (bHeaders) {
        std::memcpy(text, kBegin, sizeof(kBegin) - 1);
        pos = sizeof(kBegin) - 1;
    }
    // Room for the body, the END line and the terminator.
    int bodyCap = static_cast<int>(size - pos - sizeof(kEnd));
    // With size 2200 and headers, bodyCap is 2200 - 28 - 27 = 2145 bytes.
    int bodyLen = bodyCap;
    int rc = encode(reinterpret_cast<const unsigned char*>(der.data()), derLen,
                    reinterpret_cast<unsigned char*>(text + pos), &bodyLen);
    // Requiring bodyLen below bodyCap leaves at least one zero byte from calloc after the body, so
    // text without headers is still terminated.
    if (!TSRK_CHECK(rc > 0 && bodyLen > 0 && bodyLen < bodyCap, ERR_BUF_LEN)) {
        std::free(text);
        return ERR_BUF_LEN;
    }
    pos += static_cast<size_t>(bodyLen);
    // sizeof(kEnd) includes the NUL, so the string ends right after the END line.
    if (bHeaders) std::memcpy(text + pos, kEnd, sizeof(kEnd));  // with its terminator
    *buf = text;
    return ERR_OK;
}

int writeCertToXMLFile(BIO* bout, X509* cert) {
    TSRK_RETURN_IF_NULL_PARAM(bout);
    TSRK_RETURN_IF_NULL_PARAM(cert);
    char* text = nullptr;
    // Headers off: only the Base64 body is written, as certificate content in XML.
    TSRK_RETURN_IF_ERR(getCertPEM(cert, 0, &text));
    MallocPtr owner(text);
    int len = static_cast<int>(std::strlen(text));
    // A partial write counts as a failure.
    TSRK_RETURN_IF_NOT(BIO_write(bout, text, len) == len, ERR_FILE_WRITE);
    return ERR_OK;
}

// ---------------------------------------------------------------------------
// Validity

namespace {

// A validity time that is really there (an empty certificate object has
// empty ones).
const ASN1_TIME* validityTime(const X509* cert, bool notAfter) {
    const ASN1_TIME* t = notAfter ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert);
    // An ASN1_TIME of length 0 is treated as missing.
    return t && ASN1_STRING_length(t) > 0 ? t : nullptr;
}

int certTimeText(const SignedDoc* pSigDoc, X509* cert, char* timestamp, int len, bool notAfter) {
    TSRK_RETURN_IF_NULL_PARAM(cert);
    TSRK_RETURN_IF_NULL_PARAM(timestamp);
    const ASN1_TIME* t = validityTime(cert, notAfter);
    TSRK_RETURN_IF_NOT(t, ERR_NULL_POINTER);
    // A UTCTime decodes to years counted from 1900, a GeneralizedTime (any
    // time from 2050 on) to the full year.
    int base = ASN1_STRING_type(t) == V_ASN1_UTCTIME ? 1900 : 0;
    return asn1time2strYear(pSigDoc, t, timestamp, base, len);
}

time_t certTimeT(X509* cert, bool notAfter) {
    // 0 stands for a null certificate, a missing time or a failed conversion alike; it cannot be
    // told apart from the epoch.
    if (!cert) return 0;
    const ASN1_TIME* t = validityTime(cert, notAfter);
    if (!t) return 0;
    time_t result = 0;
    if (asn1time2time_t_local(t, &result) != ERR_OK) return 0;
    return result;
}

}  // namespace

int getCertNotBefore(const SignedDoc* pSigDoc, X509* cert, char* timestamp, int len) {
    return certTimeText(pSigDoc, cert, timestamp, len, false);
}

int getCertNotAfter(const SignedDoc* pSigDoc, X509* cert, char* timestamp, int len) {
    return certTimeText(pSigDoc, cert, timestamp, len, true);
}

time_t getCertNotBeforeTimeT(X509* pCert) { return certTimeT(pCert, false); }
time_t getCertNotAfterTimeT(X509* pCert) { return certTimeT(pCert, true); }

// Validity test of tDate against the certificate's notBefore and notAfter times.
int isCertValid(X509* cert, time_t tDate) {
    TSRK_RETURN_IF_NULL_PARAM(cert);
    const ASN1_TIME* from = validityTime(cert, false);
    const ASN1_TIME* to = validityTime(cert, true);
    TSRK_RETURN_IF_NOT(from, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(to, ERR_NULL_POINTER);
    time_t tFrom = 0, tTo = 0;
    // Both bounds are converted with asn1time2time_t_local before comparing; a conversion error is
    // returned as it is.
    TSRK_RETURN_IF_ERR(asn1time2time_t_local(from, &tFrom));
    TSRK_RETURN_IF_ERR(asn1time2time_t_local(to, &tTo));
    // Both ends are inclusive: a tDate equal to notAfter still passes.
    TSRK_RETURN_IF_NOT(tFrom <= tDate && tDate <= tTo, ERR_CERT_INVALID);
    return ERR_OK;
}

namespace tessark {

unsigned char* authorityKeyId(const STACK_OF(X509_EXTENSION) * exts, int* pLen) {
    // Zeroed first, so every null return also reports length 0.
    if (pLen) *pLen = 0;
    int crit = 0;
    // X509V3_get_d2i returns null both when the extension is absent and when it cannot be decoded.
    AuthorityKeyIdPtr akid(static_cast<AUTHORITY_KEYID*>(X509V3_get_d2i(exts, NID_authority_key_identifier, &crit, nullptr)));
    // Clears the thread's whole OpenSSL error queue, including errors queued before this call.
    ERR_clear_error();
    if (!akid) {
        tsrkDebug(4, "get_authority_key", "Extension not found");
        return nullptr;
    }
    // An extension holding only the issuer and serial, with no key identifier, yields null.
    if (!akid->keyid || ASN1_STRING_length(akid->keyid) <= 0) {
        tsrkDebug(4, "get_authority_key", "Extension %s - %s", "keyid", "");
        return nullptr;
    }
    int len = ASN1_STRING_length(akid->keyid);
    // As many bytes as decodeHex would give for the key identifier's text.
    unsigned char* out = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(len) + 2));
    TSRK_RETURN_VALUE_IF_BAD_ALLOC(out, nullptr);
    std::memcpy(out, ASN1_STRING_get0_data(akid->keyid), static_cast<size_t>(len));
    // The caller gets the raw identifier bytes and their count, and frees the buffer with free.
    if (pLen) *pLen = len;
    return out;
}

}  // namespace tessark
