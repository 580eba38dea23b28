// Verification of signatures: signature values against the canonical
// SignedInfo digest, data file digests, signed properties, the signer's
// certificate; then each signature's confirmation.
#include <tessark/TessarkVerify.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkLib.h>

#include "cert/SigCheck.h"
#include "internal/Sha1.h"
#include "internal/FileName.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/TimeText.h"
#include "model/ObjModel.h"
#include "read/TagContents.h"

using namespace tessark;

namespace {

const char* kModule = "TessarkVerify";

// Encodes the bytes with encode for debug output only, and gives an empty string for a null
// pointer or a length of zero or less. The buffer is twice n plus ten bytes, so 3 input bytes get
// 16 bytes of room.
std::string b64(const void* p, long n) {
    if (!p || n <= 0) return std::string();
    // The buffer starts zero-filled, so the strlen below stops right after what encode wrote, and
    // the resize trims the unused tail.
    std::string out(static_cast<size_t>(n) * 2 + 10, '\0');
    int len = static_cast<int>(out.size());
    encode(static_cast<const unsigned char*>(p), static_cast<int>(n), reinterpret_cast<unsigned char*>(&out[0]), &len);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The public key of cert; ERR_CERT_READ when it has none that can be read.
int publicKeyOf(X509* cert, EvpPkeyPtr& key) {
    EVP_PKEY* raw = nullptr;
    if (GetPublicKey(&raw, cert) != ERR_OK || !raw) TSRK_RETURN_ERROR(ERR_CERT_READ, "");
    // key takes ownership here, so the raw key is freed on every return path of the caller.
    key.reset(raw);
    return ERR_OK;
}

// Upper-case hex, two characters per byte: bytes 0x0A 0xF3 give "0AF3". A null pointer gives an
// empty string. Used only in debug output.
std::string hexOf(const void* p, long n) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (long i = 0; b && i < n; ++i) {
        out.push_back(d[b[i] >> 4]);
        out.push_back(d[b[i] & 15]);
    }
    return out;
}

// Two data files, or two signatures, with one Id make every reference by
// that Id ambiguous: such a container never verifies.
int checkUniqueIds(const SignedDoc* pSigDoc) {
    // The views point into the data files' and signatures' own Id strings, so the set is only
    // valid while pSigDoc is unchanged.
    std::unordered_set<std::string_view> seen;
    seen.reserve(static_cast<size_t>(pSigDoc->nDataFiles > 0 ? pSigDoc->nDataFiles : 0));
    for (int i = 0; i < pSigDoc->nDataFiles; ++i) {
        const DataFile* df = pSigDoc->pDataFiles ? pSigDoc->pDataFiles[i] : nullptr;
        // A null entry, or an entry without an Id, fails the whole container rather than being
        // skipped.
        TSRK_RETURN_IF_NOT(df && df->szId, ERR_DOC_DIGEST);
        // insert reports false for an Id already seen. Ids "D0", "D1", "D0" fail at the third
        // entry.
        if (!seen.insert(df->szId).second) {
            tsrkDebug(1, kModule, "Data file Id '%s' is not unique", df->szId);
            TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(unique DataFile Id)");
        }
    }
    // Cleared between the two loops: data file Ids and signature Ids are checked apart, so a data
    // file may share an Id with a signature.
    seen.clear();
    for (int i = 0; i < pSigDoc->nSignatures; ++i) {
        // A null signature array with a positive count yields a null entry here, which fails
        // below.
        const SignatureInfo* s = pSigDoc->pSignatures ? pSigDoc->pSignatures[i] : nullptr;
        TSRK_RETURN_IF_NOT(s && s->szId, ERR_SIGNATURE);
        if (!seen.insert(s->szId).second) {
            tsrkDebug(1, kModule, "Signature Id '%s' is not unique", s->szId);
            TSRK_RETURN_ERROR(ERR_SIGNATURE, "(unique Signature Id)");
        }
    }
    return ERR_OK;
}

// The look-ups of one verification of a signature, each made once for it
// (a scan per reference would make a signature over many data files cost
// the square of their number): data files by Id, the data file Ids the
// signature references, and the caller's paths by file name. Each answers
// as the scan it stands for: the first data file with an Id, none past an
// entry without one, the first path given for a name.
class Lookups {
public:
    // Indexes the data files at once. The reference set and the path index are built lazily, on
    // first use.
    Lookups(const SignedDoc* pSigDoc, FilePath* pPaths, int nPaths) : paths_(pPaths), nPaths_(nPaths) {
        const int n = pSigDoc && pSigDoc->pDataFiles ? pSigDoc->nDataFiles : 0;
        dataFiles_.reserve(static_cast<size_t>(n > 0 ? n : 0));
        for (int i = 0; i < n; ++i) {
            DataFile* df = pSigDoc->pDataFiles[i];
            // Indexing stops at the first entry without an Id, so entries after it are never
            // found. broken_ remembers that for dataFile.
            if (!df || !df->szId) {
                broken_ = true;
                break;
            }
            // emplace leaves an existing key alone, so with duplicate Ids the earliest data file
            // wins.
            dataFiles_.emplace(df->szId, df);
        }
    }

    // Returns null for a null or unknown Id. When indexing stopped early, a miss also records
    // ERR_NULL_POINTER, since the wanted file may lie past the entry without an Id.
    DataFile* dataFile(const char* id) const {
        if (!id) return nullptr;
        auto it = dataFiles_.find(id);
        if (it != dataFiles_.end()) return it->second;
        if (broken_) TSRK_RECORD(ERR_NULL_POINTER, "(data file entries have an Id)");
        return nullptr;
    }

    // Whether pSigInfo has a reference whose data file Id equals id exactly.
    bool references(const SignatureInfo* pSigInfo, const char* id) {
        if (!pSigInfo || !id) return false;
        // The set is rebuilt only when a different signature is asked about. Repeated calls for
        // one signature cost one hash look-up each.
        if (refsOf_ != pSigInfo) {
            refsOf_ = pSigInfo;
            refs_.clear();
            refs_.reserve(static_cast<size_t>(pSigInfo->nDocs > 0 ? pSigInfo->nDocs : 0));
            // References that are null or have no document Id are left out, so they never match.
            for (int i = 0; i < pSigInfo->nDocs; ++i)
                if (pSigInfo->pDocs[i] && pSigInfo->pDocs[i]->szDocId) refs_.insert(pSigInfo->pDocs[i]->szDocId);
        }
        return refs_.count(id) != 0;
    }

    // Built on the first call. emplace keeps the first path given for a file name. The path found
    // may itself be null when the caller left szPath unset.
    const char* detachedPath(const DataFile* df) {
        if (!paths_ || !df || !df->szFileName) return nullptr;
        if (!pathsIndexed_) {
            pathsIndexed_ = true;
            for (int i = 0; i < nPaths_; ++i)
                if (paths_[i].szFileName) pathsByName_.emplace(paths_[i].szFileName, paths_[i].szPath);
        }
        auto it = pathsByName_.find(df->szFileName);
        return it == pathsByName_.end() ? nullptr : it->second;
    }

private:
    // Borrowed from the caller, not owned. Like the string_view keys below, it must outlive this
    // object.
    FilePath* paths_;
    int nPaths_;
    bool broken_ = false;
    std::unordered_map<std::string_view, DataFile*> dataFiles_;
    const SignatureInfo* refsOf_ = nullptr;
    std::unordered_set<std::string_view> refs_;
    bool pathsIndexed_ = false;
    std::unordered_map<std::string_view, const char*> pathsByName_;
};

// A plain file name: no directory part, not "." or "..".
bool isPlainFileName(const char* name) {
    // "a.txt" passes; "dir/a.txt", "..\\a", "." and "" fail.
    return name && *name && !std::strchr(name, '/') && !std::strchr(name, '\\') && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

// SHA-1 of a detached data file. Only a regular file is read (a device,
// pipe or directory would hang verification or say nothing about the
// document); `own` names a file by the data file's own name, which is not
// followed through a symbolic link.
int detachedFileDigest(const char* path, bool own, unsigned char* dig, int* digLen) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer. O_NOFOLLOW applies only
    // when own is set. O_CLOEXEC keeps the descriptor out of child processes.
    UniqueFd fd = openFileFd(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (own ? O_NOFOLLOW : 0), 0);
    struct stat st {};
    // The type is checked with fstat on the descriptor already open, so the file tested is the
    // very file that is read.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        tsrkDebug(1, kModule, "Detached file is not a regular file that can be read: %s", path);
        TSRK_RETURN_ERROR(ERR_FILE_READ, "(detached data file is a regular file)");
    }
    // If fdopen fails, fd still owns the descriptor and closes it.
    FilePtr f(fdopen(fd.get(), "rb"));
    if (!f) TSRK_RETURN_ERROR(ERR_FILE_READ, "(fdopen(detached data file))");
    // Released only after fdopen succeeded: from here the FILE owns the descriptor, and closing it
    // closes both.
    fd.release();
    long total = 0;
    bool readError = false;
    // The caller's buffer must hold a full SHA-1 value. total and readError are not looked at
    // beyond the call's result.
    if (*digLen < static_cast<int>(kSha1Len) || !sha1File(f.get(), dig, &total, &readError))
        TSRK_RETURN_ERROR(ERR_FILE_READ, "(SHA-1 of the detached data file)");
    *digLen = static_cast<int>(kSha1Len);
    // On success *digLen has been set to exactly kSha1Len.
    return ERR_OK;
}

// False for a null pointer, a length of zero or less, or unequal lengths, so two empty digests
// never compare equal. Two 20-byte values match only when all 20 bytes do.
bool sameBytes(const void* a, long la, const void* b, long lb) {
    return a && b && la > 0 && la == lb && std::memcmp(a, b, static_cast<size_t>(la)) == 0;
}

// The checks of one signature come in two phases: the cheap ones (the
// signature value, the signer's certificate and its issuer, the signed
// properties, the digests of what the container itself holds), and then
// the data files kept outside the container, which are read only once
// everything else holds.
enum class Phase { Cheap, Detached, All };

// Declared ahead because checkReferences uses them before the later anonymous-namespace blocks
// define them.
int checkDocDigest(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, const DocInfo* pDocInfo, DataFile* df,
                   const char* szFileName, const char* szDataFile, bool ownName);
int checkMimeDigest(const SignedDoc* pSigDoc, const DocInfo* pDocInfo, const DataFile* df);

// A null data file or a missing content type counts as not detached.
bool isDetached(const DataFile* df) { return df && df->szContentType && std::strcmp(df->szContentType, CONTENT_DETATCHED) == 0; }

// Checks, in order, each reference of pSigInfo whose data file is detached exactly when detached
// is true. One call with false and one with true together cover every reference. The first failure
// is returned.
int checkReferences(const SignedDoc* pSigDoc, SignatureInfo* pSigInfo, bool certVariant, const char* szDataFile,
                    Lookups& look, bool detached) {
    tsrkDebug(4, kModule, "DFs: %d", pSigInfo->nDocs);
    for (int i = 0; i < pSigInfo->nDocs; ++i) {
        DocInfo* pDocInfo = pSigInfo->pDocs[i];
        // A null reference, or one without an Id, fails before any data file is looked at.
        TSRK_RETURN_IF_NOT(pDocInfo && pDocInfo->szDocId, ERR_NULL_POINTER);
        tsrkDebug(4, kModule, "DocInfo: %s", pDocInfo->szDocId);
        // An Id that names no data file fails with ERR_NULL_POINTER, not as a digest mismatch.
        DataFile* df = look.dataFile(pDocInfo->szDocId);
        TSRK_RETURN_IF_NOT((df), ERR_NULL_POINTER);
        // Data files of the other phase are skipped here. They are checked by the call with the
        // other flag.
        if (isDetached(df) != detached) continue;
        tsrkDebug(4, kModule, "DF: %s", df->szId);
        // Looked up for every type. Only the detached branch of checkDocDigest reads the path.
        const char* path = look.detachedPath(df);
        bool own = false;
        // Without a path from the caller, only a plain file name of the data
        // file's own is looked up, in the caller's directory; a path that
        // the container names is never opened.
        if (!path && certVariant && isPlainFileName(df->szFileName)) {
            path = df->szFileName;
            own = true;
        }
        int err = checkDocDigest(pSigDoc, pSigInfo, pDocInfo, df, path, szDataFile, own);
        if (certVariant) tsrkDebug(4, kModule, "Verify doc: %s - %d", df->szId, err);
        else tsrkDebug(4, kModule, "DF: %s verify: %d", df->szId, err);
        // Returned as is: checkDocDigest has already recorded its error.
        if (err) return err;
        // The MIME check runs only after the digest holds, and it has effect only for version 1.0.
        TSRK_RETURN_IF_ERR(checkMimeDigest(pSigDoc, pDocInfo, df));
    }
    return ERR_OK;
}

// The signer's certificate must have been valid when the signature was
// made: a signing time outside its validity period is an invalid
// certificate (24), and a signing time that cannot be read fails too.
int checkSignedInValidity(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, X509* signer) {
    TSRK_RETURN_IF_NOT((signer), ERR_NULL_CERT_POINTER);
    // timeTextSpan turns the signing time text into a range earliest..latest; text it cannot read
    // fails with ERR_TIMESTAMP_DECODE.
    time_t earliest = 0, latest = 0;
    TSRK_RETURN_IF_NOT(tessark::timeTextSpan(pSigDoc, pSigInfo->szTimeStamp, earliest, latest),
                       ERR_TIMESTAMP_DECODE);
    const time_t notBefore = getCertNotBeforeTimeT(signer);
    const time_t notAfter = getCertNotAfterTimeT(signer);
    tsrkDebug(3, kModule, "SIG: %s signed at: %s cert valid: %ld - %ld", orNull(pSigInfo->szId),
              pSigInfo->szTimeStamp, static_cast<long>(notBefore), static_cast<long>(notAfter));
    // The signing range must overlap the validity period, and a zero bound counts as unreadable.
    // With validity 1000–2000, the span 1990–2010 passes and 2001–2005 fails.
    TSRK_RETURN_IF_NOT(notBefore != 0 && notAfter != 0 && latest >= notBefore && earliest <= notAfter,
                       ERR_CERT_INVALID);
    return ERR_OK;
}

// Phase::All runs every check in one call. Cheap stops before detached files. Detached checks only
// those, and relies on an earlier Cheap call having passed for the same signature.
int verifyOneSignature(const SignedDoc* pSigDoc, SignatureInfo* pSigInfo, bool certVariant, X509* caCert,
                       const char* caFile, const char* szDataFile, int bUseCA, FilePath* pPaths, int nPaths,
                       Phase phase = Phase::All) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    // Built afresh on each call, so the Cheap and Detached calls each index the container once.
    Lookups look(pSigDoc, pPaths, nPaths);
    // The Detached phase returns straight away, without the signature value, certificate or Id
    // checks.
    if (phase == Phase::Detached) return checkReferences(pSigDoc, pSigInfo, certVariant, szDataFile, look, true);
    // Also guarantees non-null data file entries with Ids, which the loop at the certVariant check
    // dereferences.
    TSRK_RETURN_IF_ERR(checkUniqueIds(pSigDoc));
    TessarkMemBuf* pMBuf1 = pSigInfo->pSigInfoRealDigest ? &pSigInfo->pSigInfoRealDigest->mbufDigestValue : nullptr;
    // The SignedInfo digest computed when the container was read must exist and be non-empty.
    if (!pMBuf1 || !pMBuf1->pMem || pMBuf1->nLen <= 0) TSRK_RETURN_ERROR(ERR_NULL_PARAM, "((pMBuf1))");
    // A prepared signature that never got its value is incomplete: said so
    // by its own code, not as a missing parameter.
    TessarkMemBuf* pMBuf2 = pSigInfo->pSigValue ? &pSigInfo->pSigValue->mbufSignatureValue : nullptr;
    if (!pMBuf2 || !pMBuf2->pMem || pMBuf2->nLen <= 0)
        TSRK_RETURN_ERROR(ERR_INCOMPLETE_SIGNATURE, "(signature has a value)");
    // A missing signer's certificate and a wrong value both end as ERR_SIGNATURE below.
    X509* signer = tsrkSigInfo_GetSignersCert(pSigInfo);
    int err = signer ? verifyNatIDSignature(static_cast<const unsigned char*>(pMBuf1->pMem),
                                            static_cast<int>(pMBuf1->nLen), DIGEST_SHA1,
                                            static_cast<const unsigned char*>(pMBuf2->pMem),
                                            static_cast<int>(pMBuf2->nLen), signer)
                     : ERR_NULL_CERT_POINTER;
    if (err) TSRK_RETURN_ERROR(ERR_SIGNATURE, "(signature value)");
    // The certificate-object variant also requires that this signature references every data file
    // of the container. A file it leaves unsigned fails with ERR_DOC_DIGEST.
    if (certVariant) {
        for (int i = 0; i < pSigDoc->nDataFiles; ++i) {
            DataFile* df = pSigDoc->pDataFiles[i];
            tsrkDebug(4, kModule, "Check sig '%s' of doc: '%s'", pSigInfo->szId, orNull(df->szId));
            if (!look.references(pSigInfo, df->szId)) {
                tsrkDebug(1, kModule, "Signature '%s' does not sign doc: '%s'", orNull(pSigInfo->szId),
                          orNull(df->szId));
                TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(every data file is signed)");
            }
        }
    }
    // Digests of what the container holds come before the signed properties and the certificate
    // checks.
    TSRK_RETURN_IF_ERR(checkReferences(pSigDoc, pSigInfo, certVariant, szDataFile, look, false));
    TSRK_RETURN_IF_ERR(verifySigDocSigPropDigest(pSigInfo));
    TSRK_RETURN_IF_ERR(verifySigCert(pSigInfo));
    TSRK_RETURN_IF_ERR(checkSignedInValidity(pSigDoc, pSigInfo, signer));
    // Issuer checks run only when bUseCA is set. The certificate variant checks against an X509
    // object; the other checks against a CA file path. Each fails on a null one.
    if (bUseCA) {
        if (certVariant) {
            TSRK_RETURN_IF_NULL_PARAM(caCert);
            TSRK_RETURN_IF_ERR(isCertSignedByCERT(signer, caCert));
        } else {
            TSRK_RETURN_IF_NULL_PARAM(caFile);
            TSRK_RETURN_IF_ERR(isCertSignedBy(signer, caFile));
        }
    }
    // Cheap stops here; All goes on to read the detached files.
    if (phase == Phase::Cheap) return ERR_OK;
    return checkReferences(pSigDoc, pSigInfo, certVariant, szDataFile, look, true);
}

}  // namespace

// ---------------------------------------------------------------- primitives

int compareByteArrays(const unsigned char* dig1, int len1, const unsigned char* dig2, int len2) {
    // Unequal lengths and negative lengths fail. Two zero-length inputs compare equal, since
    // nothing is compared.
    TSRK_RETURN_IF_NULL_PARAM(dig1);
    TSRK_RETURN_IF_NULL_PARAM(dig2);
    TSRK_RETURN_IF_NOT(len1 == len2, ERR_COMPARE);
    if (len1 < 0 || std::memcmp(dig1, dig2, static_cast<size_t>(len1)) != 0) return ERR_COMPARE;
    return ERR_OK;
}

// Accepts only SHA-1, and only an RSA key whose size lies within
// TSRK_RSA_MIN_BITS..TSRK_RSA_MAX_BITS. The signature must be as long as the key's modulus, so a
// 2048-bit key needs 256 bytes. The block recovered through rsaRecoverPkcs1 is then matched
// against the digest.
int verifyNatIDSignature(const unsigned char* digest, int digestLen, int nDigestType, const unsigned char* pSigBuf,
                         int nSigLen, X509* cert) {
    TSRK_RETURN_IF_NULL_PARAM(digest);
    TSRK_RETURN_IF_NULL_PARAM(pSigBuf);
    TSRK_RETURN_IF_NULL_PARAM(cert);
    TSRK_RETURN_IF_NOT(nDigestType == DIGEST_SHA1, ERR_UNSUPPORTED_DIGEST);
    EvpPkeyPtr key;
    TSRK_RETURN_IF_ERR(publicKeyOf(cert, key));
    // Emptied first, so the queue logged after the recovery holds only errors from this check.
    ERR_clear_error();
    int bits = EVP_PKEY_get_bits(key.get());
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || bits < TSRK_RSA_MIN_BITS || bits > TSRK_RSA_MAX_BITS) {
        TSRK_RETURN_ERROR(ERR_CERT_READ, "");
    }
    // blockLen goes in as the room available and comes back as the length recovered.
    unsigned char block[600] = {0};
    size_t blockLen = sizeof block;
    bool ok = nSigLen == EVP_PKEY_get_size(key.get()) &&
              rsaRecoverPkcs1(key.get(), pSigBuf, static_cast<size_t>(nSigLen), block, &blockLen);
    tessark::logOpenSslErrorQueue(3);
    // On failure the length is zeroed, so the debug lines below print no stale bytes and nothing
    // is compared.
    if (!ok) blockLen = 0;
    tsrkDebug(3, kModule, "decryted sig-hash len: %d", static_cast<int>(blockLen));
    tsrkDebug(3, kModule, "calculated hash: %s len: %d", b64(digest, digestLen).c_str(), digestLen);
    tsrkDebug(3, kModule, "decrypted hash: %s len: %d", b64(block, static_cast<long>(blockLen)).c_str(),
              static_cast<int>(blockLen));
    // The block must be exactly the digest, or exactly the SHA-1 DigestInfo.
    bool match = false;
    // A digest of any length other than DIGEST_SHA1_LEN never matches. The recovered block matches
    // only at the bare length or at the length with g_sigPrefix in front.
    if (ok && digestLen == DIGEST_SHA1_LEN) {
        if (blockLen == DIGEST_SHA1_LEN)
            match = std::memcmp(block, digest, DIGEST_SHA1_LEN) == 0;
        else if (blockLen == sizeof g_sigPrefix + DIGEST_SHA1_LEN)
            match = std::memcmp(block, g_sigPrefix, sizeof g_sigPrefix) == 0 &&
                    std::memcmp(block + sizeof g_sigPrefix, digest, DIGEST_SHA1_LEN) == 0;
    }
    tsrkDebug(3, kModule, "comp-hash: %s sig-hash: %s, err: %d", b64(digest, digestLen).c_str(),
              b64(block, static_cast<long>(blockLen)).c_str(), match ? 0 : ERR_COMPARE);
    if (!match) TSRK_RETURN_ERROR(ERR_COMPARE, "(signed hash == digest)");
    return ERR_OK;
}

namespace {

// The parts are hashed with SHA-1 in order, so the signature must cover their concatenation. Any
// failure, including a context that cannot be created, gives ERR_COMPARE.
int verifyWithKey(EVP_PKEY* key, const std::vector<std::pair<const void*, size_t>>& parts, const unsigned char* sig,
                  size_t sigLen) {
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, tessark::sha1Md(), nullptr, key) == 1;
    for (size_t i = 0; ok && i < parts.size(); ++i)
        ok = EVP_DigestVerifyUpdate(md.get(), parts[i].first, parts[i].second) == 1;
    ok = ok && EVP_DigestVerifyFinal(md.get(), sig, sigLen) == 1;
    // Discards the queue a failed verification leaves, so later OpenSSL error checks start empty.
    ERR_clear_error();
    if (!ok) TSRK_RETURN_ERROR(ERR_COMPARE, "(EVP_DigestVerifyFinal == 1)");
    return ERR_OK;
}

}  // namespace

// Verifies nSigLen bytes of signature over dataLen bytes of szData with the key of cert, as one
// part.
int verifySignature(const char* szData, unsigned long dataLen, int nDigestType, unsigned char* pSigBuf,
                    unsigned int nSigLen, X509* cert) {
    TSRK_RETURN_IF_NULL_PARAM(szData);
    TSRK_RETURN_IF_NULL_PARAM(pSigBuf);
    TSRK_RETURN_IF_NULL_PARAM(cert);
    TSRK_RETURN_IF_NOT(nDigestType == DIGEST_SHA1, ERR_UNSUPPORTED_DIGEST);
    EvpPkeyPtr key;
    TSRK_RETURN_IF_ERR(publicKeyOf(cert, key));
    return verifyWithKey(key.get(), {{szData, dataLen}}, pSigBuf, nSigLen);
}

// Same check as verifySignature, but the key comes from certfile and the data is streamed from the
// file in 16 KiB blocks.
int verifyFileSignature(const char* szFileName, int nDigestType, unsigned char* pSigBuf, unsigned int nSigLen,
                        const char* certfile) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(pSigBuf);
    TSRK_RETURN_IF_NULL_PARAM(certfile);
    TSRK_RETURN_IF_NOT(nDigestType == DIGEST_SHA1, ERR_UNSUPPORTED_DIGEST);
    EVP_PKEY* raw = nullptr;
    if (ReadPublicKey(&raw, certfile) != ERR_OK || !raw) TSRK_RETURN_ERROR(ERR_CERT_READ, "");
    EvpPkeyPtr key(raw);
    FilePtr f = openFile(szFileName, "rb");
    TSRK_RETURN_IF_NOT((f), ERR_FILE_READ);
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, tessark::sha1Md(), nullptr, key.get()) == 1;
    std::vector<unsigned char> buf(16384);
    size_t n;
    // Stops at end of file, at a read error, or at the first failed update.
    while (ok && (n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0)
        ok = EVP_DigestVerifyUpdate(md.get(), buf.data(), n) == 1;
    // A read error is reported as ERR_FILE_READ rather than as a mismatch.
    if (ok && std::ferror(f.get())) TSRK_RETURN_ERROR(ERR_FILE_READ, "");
    ok = ok && EVP_DigestVerifyFinal(md.get(), pSigBuf, nSigLen) == 1;
    ERR_clear_error();
    TSRK_RETURN_IF_NOT(ok, ERR_COMPARE);
    return ERR_OK;
}

// ---------------------------------------------------------------- single checks

int verifySigDocDigest(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, const DocInfo* pDocInfo,
                       const char* szFileName, const char* szDataFile) {
    // Public form of checkDocDigest. The data file is found with getDataFileWithId, and ownName is
    // false, so O_NOFOLLOW is not applied. A reference without an Id leaves df null and fails with
    // ERR_NULL_POINTER.
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pDocInfo);
    DataFile* df = pDocInfo->szDocId ? getDataFileWithId(pSigDoc, pDocInfo->szDocId) : nullptr;
    return checkDocDigest(pSigDoc, pSigInfo, pDocInfo, df, szFileName, szDataFile, false);
}

namespace {
// The digest a reference gives for df (the data file it names) against df.
int checkDocDigest(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, const DocInfo* pDocInfo, DataFile* df,
                   const char* szFileName, const char* szDataFile, bool ownName) {
    // Chooses the check by content type. Each branch first needs the reference's digest type name
    // to equal the data file's exactly.
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pDocInfo);
    TSRK_RETURN_IF_NOT((df), ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT((df->szContentType), ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT((df->szDigestType), ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT((pDocInfo->szDigestType), ERR_NULL_POINTER);
    tsrkDebug(3, kModule, "SigDoc: %s DF: %s len1: %d len2: %d, ctype: %s", orNull(pSigInfo->szId), df->szId,
              pDocInfo->nDigestLen, static_cast<int>(df->mbufDigest.nLen), df->szContentType);
    // Compared as strings, so the names must be identical in every branch.
    bool sameType = std::strcmp(pDocInfo->szDigestType, df->szDigestType) == 0;
    int err = ERR_OK;
    const char* ct = df->szContentType;
    // For a hash-code data file, the reference must carry exactly the digest the data file element
    // holds in mbufDetachedDigest.
    if (std::strcmp(ct, CONTENT_HASHCODE) == 0) {
        if (!sameType || !sameBytes(pDocInfo->szDigest, pDocInfo->nDigestLen, df->mbufDetachedDigest.pMem,
                                    df->mbufDetachedDigest.nLen))
            err = ERR_DOC_DIGEST;
    } else if (std::strcmp(ct, CONTENT_DETATCHED) == 0) {
        // A detached file with no path to read fails, even when the digests in the container
        // agree.
        if (!szFileName) {
            err = ERR_DOC_DIGEST;
        } else if (!sameType ||
                   (isVersion(pSigDoc, "1.0")
                        // The oldest version signs the outside file's digest itself.
                        ? !sameBytes(pDocInfo->szDigest, pDocInfo->nDigestLen, df->mbufDetachedDigest.pMem,
                                     df->mbufDetachedDigest.nLen)
                        // The element as read (with the digest of the outside
                        // file it names) must be the one that was signed.
                        : !sameBytes(pDocInfo->szDigest, pDocInfo->nDigestLen, df->mbufDigest.pMem,
                                     df->mbufDigest.nLen))) {
            err = ERR_DOC_DIGEST;
        } else {
            // Five spare bytes beyond DIGEST_SHA1_LEN; detachedFileDigest needs at least kSha1Len
            // and sets digLen to it.
            unsigned char dig[DIGEST_SHA1_LEN + 5];
            int digLen = sizeof dig;
            // A file changed after signing passes the element comparison above but fails here with
            // ERR_COMPARE, since its fresh digest differs from the one recorded in the element.
            err = detachedFileDigest(szFileName, ownName, dig, &digLen);
            if (!err && !sameBytes(dig, digLen, df->mbufDetachedDigest.pMem, df->mbufDetachedDigest.nLen))
                err = ERR_COMPARE;
        }
    } else if (std::strcmp(ct, CONTENT_EMBEDDED) == 0 || std::strcmp(ct, CONTENT_EMBEDDED_BASE64) == 0) {
        // The digest of an XML body is the one the reader computed from
        // the parse of the container (never from a search of its text).
        (void)szDataFile;
        // Logs both digest lengths, both type names and all three digests in hex, for comparing a
        // failed embedded check by hand.
        tsrkDebug(3, kModule, "DF: %s len1: %d len2: %d, type1: %s type2: %s, digest1: %s digest2: %s digest3: %s",
                  df->szId, pDocInfo->nDigestLen, static_cast<int>(df->mbufDigest.nLen), pDocInfo->szDigestType,
                  df->szDigestType, hexOf(pDocInfo->szDigest, pDocInfo->nDigestLen).c_str(),
                  hexOf(df->mbufDigest.pMem, df->mbufDigest.nLen).c_str(),
                  hexOf(df->mbufWrongDigest.pMem, df->mbufWrongDigest.nLen).c_str());
        // The reference digest may equal either mbufDigest or mbufWrongDigest; matching neither,
        // or a differing type name, fails.
        if (!sameType || (!sameBytes(pDocInfo->szDigest, pDocInfo->nDigestLen, df->mbufDigest.pMem,
                                     df->mbufDigest.nLen) &&
                          !sameBytes(pDocInfo->szDigest, pDocInfo->nDigestLen, df->mbufWrongDigest.pMem,
                                     df->mbufWrongDigest.nLen)))
            err = ERR_DOC_DIGEST;
    } else {
        // A content type this library does not know is never verified.
        err = ERR_DOC_DIGEST;
    }
    tsrkDebug(3, kModule, "SigDoc DF: %s err: %d", df->szId, err);
    // Every failure is recorded here once, with its own code.
    if (err) TSRK_RECORD(err, "(document digest)");
    return err;
}
}  // namespace

// The last parameter is ignored. Containers of any version other than 1.0 pass without a data file
// being looked up.
int verifySigDocMimeDigest(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, const DocInfo* pDocInfo,
                           const char*) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pDocInfo);
    if (!isVersion(pSigDoc, "1.0")) return ERR_OK;
    DataFile* df = pDocInfo->szDocId ? getDataFileWithId(pSigDoc, pDocInfo->szDocId) : nullptr;
    return checkMimeDigest(pSigDoc, pDocInfo, df);
}

namespace {
// Version 1.0 signs the MIME type of df (the data file pDocInfo names) too.
int checkMimeDigest(const SignedDoc* pSigDoc, const DocInfo* pDocInfo, const DataFile* df) {
    // Checked here too, since checkReferences calls this for every version.
    if (!isVersion(pSigDoc, "1.0")) return ERR_OK;
    TSRK_RETURN_IF_NOT((df), ERR_NULL_POINTER);
    // A data file without a MIME type is hashed as the empty string, i.e. the SHA-1 of zero bytes.
    const char* mime = df->szMimeType ? df->szMimeType : "";
    unsigned char dig[DIGEST_SHA1_LEN + 5];
    int digLen = sizeof dig;
    TSRK_RETURN_IF_ERR(calculateDigest(reinterpret_cast<const unsigned char*>(mime), static_cast<int>(std::strlen(mime)),
                                       DIGEST_SHA1, dig, &digLen));
    // Through sameBytes, a reference with no stored MIME digest always fails.
    TSRK_RETURN_IF_NOT(sameBytes(dig, digLen, pDocInfo->szMimeDigest, pDocInfo->nMimeDigestLen), ERR_MIME_DIGEST);
    return ERR_OK;
}
}  // namespace

// Both the stored and the computed SignedProperties digest must exist. Any difference
// tsrkCompareDigestValues reports becomes ERR_SIGPROP_DIGEST.
int verifySigDocSigPropDigest(const SignatureInfo* pSigInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NOT(pSigInfo->pSigPropDigest && pSigInfo->pSigPropRealDigest, ERR_SIGPROP_DIGEST);
    int err = tsrkCompareDigestValues(pSigInfo->pSigPropDigest, pSigInfo->pSigPropRealDigest);
    if (err) TSRK_RETURN_ERROR(ERR_SIGPROP_DIGEST, "(SignedProperties digest)");
    return ERR_OK;
}

// The signer's certificate must match the signer CertID twice: its SHA-1 must equal the stored
// digest, and its serial text must equal szIssuerSerial.
int verifySigCert(SignatureInfo* pSigInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    X509* cert = tsrkSigInfo_GetSignersCert(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(cert);
    unsigned char md[kSha1Len];
    const unsigned int mdLen = kSha1Len;
    if (!sha1Cert(cert, md)) {
        ERR_clear_error();
        TSRK_RETURN_ERROR(ERR_X509_DIGEST, "");
    }
    CertID* pCertID = tsrkSigInfo_GetCertIDOfType(pSigInfo, CERT_TYPE_SIGNER);
    TessarkMemBuf* pDig = pCertID && pCertID->pDigestValue ? &pCertID->pDigestValue->mbufDigestValue : nullptr;
    if (!pDig || !pDig->pMem || pDig->nLen <= 0) TSRK_RETURN_ERROR(ERR_NULL_PARAM, "((pCertID digest))");
    tsrkDebug(3, kModule, "SIG: %s cdig1: %d - %s cdig2: %d - %s", orNull(pSigInfo->szId), static_cast<int>(mdLen),
              b64(md, mdLen).c_str(), static_cast<int>(pDig->nLen), b64(pDig->pMem, pDig->nLen).c_str());
    TSRK_RETURN_IF_NOT(sameBytes(md, mdLen, pDig->pMem, pDig->nLen), ERR_WRONG_CERT);
    // Zero-filled, 100 characters plus the terminator, for ReadCertSerialNumber to write into.
    char serial[101] = {0};
    TSRK_RETURN_IF_ERR(ReadCertSerialNumber(serial, sizeof serial, cert));
    // An exact string comparison, so a serial written in another form fails with ERR_WRONG_CERT.
    TSRK_RETURN_IF_NOT(pCertID->szIssuerSerial && std::strcmp(serial, pCertID->szIssuerSerial) == 0, ERR_WRONG_CERT);
    return ERR_OK;
}

// ---------------------------------------------------------------- one signature, whole container

int verifySignatureInfo(const SignedDoc* pSigDoc, SignatureInfo* pSigInfo, const char* signerCA,
                        const char* szDataFile, int bUseCA, FilePath* pPaths, int nPaths) {
    // Earlier recorded errors are dropped, so only those of this verification remain. The CERT
    // variant below does not clear them.
    clearErrors();
    try {
        // Phase::All by default: detached files are read in the same call.
        return verifyOneSignature(pSigDoc, pSigInfo, false, nullptr, signerCA, szDataFile, bUseCA, pPaths, nPaths);
    }
    // The try covers the allocations of the hash containers. TSRK_CATCH_ALLOC answers what they
    // throw with ERR_BAD_ALLOC.
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int verifySignatureInfoCERT(const SignedDoc* pSigDoc, SignatureInfo* pSigInfo, X509* signerCACert,
                            const char* szDataFile, int bUseCA, FilePath* pPaths, int nPaths) {
    try {
        return verifyOneSignature(pSigDoc, pSigInfo, true, signerCACert, nullptr, szDataFile, bUseCA, pPaths, nPaths);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

namespace {

// Runs verifyOne (a signature and its confirmation) over every signature of
// pSigDoc, stopping at the first failure.
template <typename VerifyOne>
int verifyEachSignature(SignedDoc* pSigDoc, VerifyOne verifyOne) {
    // With no signatures the result is ERR_OK. A null entry is passed on, and verifyOneSignature
    // rejects it as a null parameter.
    int err = ERR_OK;
    for (int i = 0; i < pSigDoc->nSignatures; ++i) {
        err = verifyOne(pSigDoc->pSignatures[i]);
        // The failure is recorded again under its own code, and no later signature is tried.
        if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
    }
    return err;
}

}  // namespace

// Every signature and its confirmation first; the data files kept outside
// the container are read only when all of that holds.
int verifySigDoc(SignedDoc* pSigDoc, const char* signerCA, const char** caFiles, const char* caPath,
                 const char* notCert, const char* szDataFile, int bUseCA, FilePath* pPaths, int nPaths) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    // First pass: for each signature the cheap checks, then its confirmation only if they hold.
    // With two signatures, both pass this pass before any outside file is opened.
    int err = verifyEachSignature(pSigDoc, [&](SignatureInfo* sig) {
        clearErrors();
        int e;
        try {
            e = verifyOneSignature(pSigDoc, sig, false, nullptr, signerCA, szDataFile, bUseCA, pPaths, nPaths,
                                   Phase::Cheap);
        }
        TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
        if (!e) e = verifyNotaryInfo(pSigDoc, sig, sig ? sig->pNotary : nullptr, caFiles, caPath, notCert);
        return e;
    });
    // A failure in the first pass means no detached file is ever read.
    if (err) return err;
    // Second pass: only the detached data files of each signature, with every earlier check
    // already passed.
    return verifyEachSignature(pSigDoc, [&](SignatureInfo* sig) {
        try {
            return verifyOneSignature(pSigDoc, sig, false, nullptr, signerCA, szDataFile, bUseCA, pPaths, nPaths,
                                      Phase::Detached);
        }
        TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    });
}

// The same two passes as verifySigDoc, with certificates given as X509 objects, and confirmations
// checked through verifyNotaryInfoCERT. Recorded errors are not cleared per signature.
int verifySigDocCERT(SignedDoc* pSigDoc, X509* signerCA, X509** caCerts, const char* caPath, X509* notCert,
                     const char* szDataFile, int bUseCA, FilePath* pPaths, int nPaths) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    int err = verifyEachSignature(pSigDoc, [&](SignatureInfo* sig) {
        int e;
        try {
            e = verifyOneSignature(pSigDoc, sig, true, signerCA, nullptr, szDataFile, bUseCA, pPaths, nPaths,
                                   Phase::Cheap);
        }
        TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
        if (!e) e = verifyNotaryInfoCERT(pSigDoc, sig, sig ? sig->pNotary : nullptr, caCerts, caPath, notCert);
        return e;
    });
    if (err) return err;
    return verifyEachSignature(pSigDoc, [&](SignatureInfo* sig) {
        try {
            return verifyOneSignature(pSigDoc, sig, true, signerCA, nullptr, szDataFile, bUseCA, pPaths, nPaths,
                                      Phase::Detached);
        }
        TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    });
}

// ---------------------------------------------------------------- detached files, tags

int findDetatchedDataFiles(const SignedDoc* pSigDoc, FilePath** pPaths, int* nPaths) {
    // Builds one FilePath per detached data file, with a copy of its file name and a null path,
    // for the caller to fill in and later release with FilePaths_free. Both outputs are reset
    // first, so no detached files gives null and 0.
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pPaths);
    TSRK_RETURN_IF_NULL_PARAM(nPaths);
    *pPaths = nullptr;
    *nPaths = 0;
    for (int i = 0; i < pSigDoc->nDataFiles; ++i) {
        DataFile* df = pSigDoc->pDataFiles[i];
        if (!df || !df->szContentType || std::strcmp(df->szContentType, CONTENT_DETATCHED) != 0) continue;
        // Grows by one entry per detached file. The old array stays in *pPaths when realloc fails,
        // so the caller can still free it.
        FilePath* grown = static_cast<FilePath*>(std::realloc(*pPaths, sizeof(FilePath) * static_cast<size_t>(*nPaths + 1)));
        TSRK_RETURN_IF_BAD_ALLOC(grown);
        *pPaths = grown;
        // Zeroed and counted before the name is copied, so after a failed setString FilePaths_free
        // releases every entry made so far.
        grown[*nPaths].szFileName = nullptr;
        grown[*nPaths].szPath = nullptr;
        ++*nPaths;
        if (df->szFileName) TSRK_RETURN_IF_ERR(setString(&grown[*nPaths - 1].szFileName, df->szFileName, -1));
    }
    return ERR_OK;
}

// Frees both strings of each entry, then the array. A null array frees nothing but the null
// pointer.
void FilePaths_free(FilePath* pPaths, int nPaths) {
    for (int i = 0; pPaths && i < nPaths; ++i) {
        std::free(pPaths[i].szFileName);
        std::free(pPaths[i].szPath);
    }
    std::free(pPaths);
}

// Returns whatever countMissingAttrs gives for data and the nAttrs name/value pairs.
int checkAttrs(const char* data, int nAttrs, const char** attNames, const char** attValues) {
    return tessark::countMissingAttrs(data, nAttrs, attNames, attValues);
}

// In a buffer longer than 2048 characters, the part from offset 2048 is searched first, and the
// whole buffer only when that finds nothing. With matches at 100 and 3000 in a 4000-character
// buffer, the one at 3000 is returned.
char* findString(char* mainBuf, const char* search) {
    if (!mainBuf || !search) return nullptr;
    if (std::strlen(mainBuf) > 2048) {
        char* p = std::strstr(mainBuf + 2048, search);
        if (p) return p;
    }
    return std::strstr(mainBuf, search);
}

// Hands every argument to readTagText unchanged and returns its result.
int readTagContents(char** data, const char* fileName, const char* tagName, int nAttrs, const char** attNames,
                    const char** attValues, int withTags) {
    return tessark::readTagText(data, fileName, tagName, nAttrs, attNames, attValues, withTags);
}
