// SAX reader: the handlers of the SignedDoc root and of the Signature
// elements, the pseudo-URIs that route digests, and the recognition of the
// OCSP responder's certificate.
//
// Only the signed parts decide what a signature covers: the digests of data
// files and of the signed properties are taken from inside SignedInfo, the
// signer's certificate reference from inside SignedProperties. A digest that
// the unsigned properties try to route there is an error.
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkGen.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkObj.h>
#include <tessark/TessarkSAXParser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/Errors.h"
#include "internal/Owners.h"
#include "model/Notary.h"
#include "read/SaxShared.h"

using namespace tessark;
using namespace tessark::sax;

namespace {

// Returns the most recently added signature of the document, the one every handler below works on,
// or nullptr when the document is missing or holds no signatures yet.
SignatureInfo* lastSignature(const SigDocParse* pctx) {
    SignedDoc* d = pctx->pSigDoc;
    if (!d || d->nSignatures <= 0 || !d->pSignatures) return nullptr;
    return d->pSignatures[d->nSignatures - 1];
}

// The current signature, or error 38 "(pSigInfo)".
#define CURRENT_SIGNATURE(pctx, var)                       \
    SignatureInfo* var = lastSignature(pctx);              \
    do {                                                   \
        if (!var) {                                        \
            TSRK_RECORD(ERR_NULL_POINTER, "(pSigInfo)");   \
            return ERR_NULL_POINTER;                       \
        }                                                  \
    } while (0)

bool endsWith(const char* s, const char* suffix) {
    if (!s) return false;
    size_t n = std::strlen(s), m = std::strlen(suffix);
    return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

// SignedInfo is being read (kind 3 on, started by SignedInfo).
bool inSignedInfo(const SigDocParse* pctx) { return pctx->bCollectSigPartData && pctx->checkUTF8; }
// SignedProperties is being read.
bool inSignedProperties(const SigDocParse* pctx) { return pctx->bCollectSigPartData && !pctx->checkUTF8; }

// The collected element text as a string.
std::string collected(const SigDocParse* pctx) {
    // Copies exactly nLen bytes rather than stopping at a terminator, and gives an empty string
    // when nothing has been collected.
    const TessarkMemBuf& b = pctx->mbufElemData;
    return b.pMem ? std::string(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen)) : std::string();
}

// Sets ctx2 to "<signature id>-<suffix>".
void setPseudoUri(SigDocParse* pctx, const char* suffix) {
    // For example, with the signature Id "S0" and the suffix "CERTINFO", ctx2 becomes
    // "S0-CERTINFO", which decodeURI later splits into the id "S0" and the address "CERTINFO".
    std::string s = std::string(reader::signatureId(pctx)) + "-" + suffix;
    copyField(reader::pseudoUri(pctx), sizeof(pctx->ctx2), s.c_str());
}

// Sets ctx2 from an attribute; a value that does not fit is error 5.
int setCtx2(SigDocParse* pctx, const char* raw) {
    // attrText can throw on allocation failure, and the catch macro turns that into ERR_BAD_ALLOC
    // instead of letting the exception leave the SAX callback.
    std::string value;
    try {
        value = attrText(raw);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    if (!copyField(reader::pseudoUri(pctx), sizeof(pctx->ctx2), value.c_str())) {
        // Clearing ctx2 on overflow means no truncated URI is left behind to route a later
        // DigestValue to the wrong place.
        reader::pseudoUri(pctx)[0] = 0;
        TSRK_RETURN_ERROR(ERR_BUF_LEN, "(URI fits 299 characters)");
    }
    return ERR_OK;
}

// A Base64 text of the container: only Base64 characters and white space,
// as every reader takes a Base64 body; anything else is refused.
int decodeText(const std::string& text, TessarkMemBuf* out) {
    // Every character is checked before any decoding starts, so a refused text leaves the output
    // buffer untouched.
    for (char c : text) {
        if (!isBase64Char(c) && !isXmlSpace(c))
            TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 text holds only Base64 characters)");
    }
    return tsrkDecodeBase64Data(text.data(), static_cast<long>(text.size()), out);
}

// Starts a signed part: only inside a Signature, never nested, once per
// signature.
int startSignedPart(SigDocParse* pctx, bool signedInfo) {
    // When data files are being ignored or signature data is not being collected, the part is
    // skipped silently, and endSignedPart then sees no collection to close.
    if (pctx->nIgnoreDataFile || !pctx->bCollectSigData) return ERR_OK;
    // bCollectSigPartData is still set while another part is open, so a SignedInfo inside
    // SignedProperties, or the reverse, is refused here.
    if (pctx->bCollectSigPartData) TSRK_RETURN_ERROR(ERR_XML_PARSE, "(SignedInfo and SignedProperties are not nested)");
    CURRENT_SIGNATURE(pctx, pSig);
    // A real digest that is already stored shows that this kind of part was already read for the
    // signature.
    if ((signedInfo && pSig->pSigInfoRealDigest) || (!signedInfo && pSig->pSigPropRealDigest)) {
        TSRK_RETURN_ERROR(ERR_XML_PARSE, "(one SignedInfo and one SignedProperties per signature)");
    }
    // checkUTF8 marks which part is open, 1 for SignedInfo and 0 for SignedProperties, and
    // inSignedInfo and inSignedProperties read it.
    pctx->checkUTF8 = signedInfo ? 1 : 0;
    return tsrkSaxParseStartCollecting(pctx, 3, pctx->bNoXMLElemData);
}

// Hashes the collected canonical bytes of the part just closed and stores them as its real digest,
// SignedInfo or SignedProperties according to the flag.
int endSignedPart(SigDocParse* pctx, bool signedInfo) {
    // Nothing is open when startSignedPart skipped the part, so there is nothing to hash.
    if (!pctx->bCollectSigPartData) return ERR_OK;
    CURRENT_SIGNATURE(pctx, pSig);
    unsigned char dig[20];
    int err = canonicalDigest(&pctx->mbufSigPartData, dig);
    if (!err)
        err = signedInfo ? tsrkSigInfo_SetSigInfoRealDigest(pSig, dig, 20) : tsrkSigInfo_SetSigPropRealDigest(pSig, dig, 20);
    // The flag is reset and collection is ended even when hashing or storing fails, so a failure
    // never leaves the reader stuck inside a signed part.
    pctx->checkUTF8 = 0;
    tsrkSaxParseEndCollecting(pctx, 3, pctx->bNoXMLElemData);
    return err;
}

// The text after the first "CN=" of a distinguished name, up to the next ","
// (or "/" when there is none).
bool findCommonName(const char* dn, std::string& cn) {
    // Examples: "C=EE,CN=Resp A,O=X" gives "Resp A"; "/C=EE/CN=Resp" has no comma, so the name
    // runs up to the next "/", or to the end when there is none, and gives "Resp". A name without
    // "CN=" returns false.
    const char* p = dn ? std::strstr(dn, "CN=") : nullptr;
    if (!p) return false;
    p += 3;
    const char* end = std::strchr(p, ',');
    if (!end) end = std::strchr(p, '/');
    cn.assign(p, end ? static_cast<size_t>(end - p) : std::strlen(p));
    return true;
}

// A responder id counts as a name only when it holds both "CN=" and "C="; "CN=" on its own does
// not contain "C=", so both substrings really are needed.
int isTextResponderId(const char* szRespId) {
    return szRespId && std::strstr(szRespId, "CN=") && std::strstr(szRespId, "C=") ? 1 : 0;
}

// Encodes into a buffer twice the input length plus slack, and returns an empty string when the
// input is empty or encoding fails. The result stops at the first NUL in the buffer.
std::string base64Line(const unsigned char* data, long len) {
    std::string out;
    if (!data || len <= 0) return out;
    std::string buf(static_cast<size_t>(len) * 2 + 16, '\0');
    int n = static_cast<int>(buf.size());
    if (encode(data, static_cast<int>(len), reinterpret_cast<unsigned char*>(&buf[0]), &n) < 0) return out;
    out.assign(buf.c_str());
    return out;
}

// Finds which certificate references and values belong to the OCSP responder. Each reference of
// unknown type that has a serial is paired with the first certificate value whose serial is equal.
// The pair is marked as the responder's only when that certificate also matches the responder id:
// by common name for name ids, or by the Base64 of the public-key digest for key ids.
int selectCertIdAndValueTypes(const SigDocParse* pctx, SignatureInfo* pSigInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    // Without references, values or notary data there is nothing to pair, and that is not an
    // error.
    if (!pSigInfo->pCertIDs || !pSigInfo->pCertValues || !pSigInfo->pNotary) return ERR_OK;
    NotaryInfo* pNot = pSigInfo->pNotary;
    for (int i = 0; i < pSigInfo->pCertIDs->nCertIDs; i++) {
        CertID* pCid = pSigInfo->pCertIDs->pCertIDs[i];
        // References that already have a type, or that have no serial to compare, are passed over.
        if (!pCid || pCid->nType != CERT_TYPE_UNKNOWN || !pCid->szIssuerSerial) continue;
        CertValue* found = nullptr;
        for (int j = 0; j < pSigInfo->pCertValues->nCertValues && !found; j++) {
            CertValue* pCv = pSigInfo->pCertValues->pCertValues[j];
            if (!pCv || !pCv->pCert) continue;
            char serial[300] = {0};
            if (ReadCertSerialNumber(serial, sizeof(serial), pCv->pCert) != ERR_OK) continue;
            SAXDBG(3, "CID type: %d serial %s - %s", pCid->nType, pCid->szIssuerSerial, serial);
            if (std::strcmp(serial, pCid->szIssuerSerial) == 0) found = pCv;
        }
        // A missing responder id would make both kinds of comparison meaningless, so the reference
        // stays of unknown type.
        if (!found || !pNot->mbufRespId.pMem) continue;
        SAXDBG(3, "CertID: %s - %s -> CertValue: %s", pCid->szId ? pCid->szId : "", pCid->szIssuerSerial,
               found->szId ? found->szId : "");
        bool match = false;
        if (pNot->nRespIdType == RESPID_NAME_TYPE) {
            MemBuf cn;
            std::string respCn;
            if (tsrkCertGetSubjectCN(found->pCert, cn.get()) == ERR_OK && cn->pMem &&
                findCommonName(static_cast<const char*>(pNot->mbufRespId.pMem), respCn))
                match = respCn == static_cast<const char*>(cn->pMem);
        } else if (pNot->nRespIdType == RESPID_KEY_TYPE) {
            MemBuf kd;
            if (tsrkCertGetPubkeyDigest(found->pCert, kd.get()) == ERR_OK && kd->pMem)
                match = base64Line(static_cast<unsigned char*>(kd->pMem), kd->nLen) ==
                        base64Line(static_cast<unsigned char*>(pNot->mbufRespId.pMem), pNot->mbufRespId.nLen);
        }
        if (!match) continue;
        SAXDBG(3, "cert: %s responder %s -> RESPONDER", found->szId ? found->szId : "", pCid->szIssuerSerial);
        // Both sides of the pair are retyped, so later lookups by type find them.
        pCid->nType = CERT_TYPE_RESPONDER;
        found->nType = CERT_TYPE_RESPONDER;
        std::string id = std::string(reader::signatureId(pctx)) + "-RESPONDERS_CERTINFO";
        // The first failure to rename stops the loop, and references after it keep their unknown
        // type.
        TSRK_RETURN_IF_ERR(tsrkCertID_SetId(pCid, id.c_str()));
    }
    return ERR_OK;
}

}  // namespace

// ---- Pseudo-URIs ----

int decodeURI(const char* uri, char* id, int nIdLen, char* adr, int nAdrLen) {
    // Splits a pseudo-URI into an id and an address: each "#" is dropped, and the first "-" or "@"
    // switches to the address. For example, "#S0-SignedProperties" gives the id "S0" and the
    // address "SignedProperties". Later separators are dropped too, so "D0-Mime-Type" gives the
    // address "MimeType".
    TSRK_RETURN_IF_NOT(uri, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(id, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(adr, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(nIdLen > 0 && nAdrLen > 0, ERR_BUF_LEN);
    // Both outputs start empty, so a URI without a separator leaves adr as "" and a URI that is
    // empty leaves both as "".
    id[0] = adr[0] = 0;
    int ni = 0, na = 0;
    bool toAdr = false;
    for (const char* p = uri; *p; p++) {
        char c = *p;
        if (c == '-' || c == '@') {
            toAdr = true;
            continue;
        }
        if (c == '#') continue;
        if (toAdr) {
            // One byte is kept for the terminator, so an address of nAdrLen - 1 characters fits
            // and one more character is refused.
            if (na >= nAdrLen - 1) TSRK_RETURN_ERROR(ERR_BUF_LEN, "(pseudo-URI address fits its buffer)");
            adr[na++] = c;
            adr[na] = 0;
        } else {
            if (ni >= nIdLen - 1) TSRK_RETURN_ERROR(ERR_BUF_LEN, "(pseudo-URI id fits its buffer)");
            id[ni++] = c;
            id[ni] = 0;
        }
    }
    return ERR_OK;
}

// ---- Start handlers ----

int handleStartSignedDoc(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TSRK_RETURN_IF_NULL_PARAM(pctx->pSigDoc);
    // The element name is copied into the signature-id slot before the checks, so it is in place
    // even if one of them fails.
    copyField(reader::signatureId(pctx), sizeof(pctx->ctx1), name);
    // A stored format shows that a SignedDoc element was already handled, so a second root element
    // is refused.
    if (pctx->pSigDoc->szFormat) TSRK_RETURN_ERROR(ERR_XML_PARSE, "(one SignedDoc element)");
    const char* format = tsrkSaxParseFindAttrib(atts, "format", nullptr);
    const char* version = tsrkSaxParseFindAttrib(atts, "version", nullptr);
    // The format and version are validated before either is stored, so a refused document keeps no
    // partial format.
    if (tsrkCheckFormatAndVer(format, version) != ERR_OK) {
        TSRK_RETURN_ERROR(ERR_UNSUPPORTED_FORMAT, "(tsrkCheckFormatAndVer(format, version))");
    }
    TSRK_RETURN_IF_ERR(setString(&pctx->pSigDoc->szFormat, format, -1));
    return setString(&pctx->pSigDoc->szFormatVer, version, -1);
}

// Opens a new signature: its Id must be present, non-empty and unique within the document, and the
// per-signature context (id, pseudo-URI and digest method) is cleared so nothing leaks over from
// the previous signature.
int handleStartSignature(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TSRK_RETURN_IF_NULL_PARAM(pctx->pSigDoc);
    (void)name;
    const char* rawId = tsrkSaxParseFindAttrib(atts, "Id", nullptr);
    std::string idText;
    try {
        idText = attrText(rawId);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    const char* id = rawId ? idText.c_str() : nullptr;
    // Without an Id nothing could address the signature's parts; reading on
    // into the previous signature would mix two signatures.
    if (!id || !*id) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(pSigInfo)");
    // An Id that is already in the document would make lastSignature and the pseudo-URIs ambiguous
    // between two signatures.
    if (findSignature(pctx->pSigDoc, id)) TSRK_RETURN_ERROR(ERR_XML_PARSE, "(Signature Id is unique)");
    reader::signatureId(pctx)[0] = reader::pseudoUri(pctx)[0] = reader::digestMethod(pctx)[0] = 0;
    copyField(reader::signatureId(pctx), 51, id);
    SignatureInfo* pSig = nullptr;
    // The new signature is given the document, and later handlers reach it through lastSignature.
    return SignatureInfo_new(&pSig, pctx->pSigDoc, id);
}

// A missing URI becomes an empty ctx2. decodeURI then yields an empty id, and handleEndDigestValue
// matches no branch and drops that digest without an error.
int handleStartReference(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    return setCtx2(pctx, tsrkSaxParseFindAttrib(atts, "URI", ""));
}

// The identifier's URI, for example "#N0", routes the following digest to the notary data with
// that id.
int handleStartOCSPIdentifier(SigDocParse* pctx, const char* name, const char** atts) {
    return handleStartReference(pctx, name, atts);
}

int handleStartSignatureMethod(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    const char* alg = tsrkSaxParseFindAttrib(atts, "Algorithm", nullptr);
    // Only an rsa-sha1 method on a signature whose Id starts with 'S' creates a value; any other
    // method leaves the signature as it is.
    if (!endsWith(alg, "rsa-sha1") || reader::signatureId(pctx)[0] != 'S') return ERR_OK;
    CURRENT_SIGNATURE(pctx, pSig);
    SignatureValue* pVal = nullptr;
    TSRK_RETURN_IF_ERR(tsrkSignatureValue_new(&pVal, nullptr, "RSA", nullptr, 0));
    // The signature holds a single value, so an earlier one is freed before it is replaced.
    if (pSig->pSigValue) tsrkSignatureValue_free(pSig->pSigValue);
    pSig->pSigValue = pVal;
    return ERR_OK;
}

int handleStartDigestMethod(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    const char* alg = tsrkSaxParseFindAttrib(atts, "Algorithm", nullptr);
    // Any algorithm not ending in "sha1" is stored as an empty method; the data file digests read
    // later use this value.
    copyField(reader::digestMethod(pctx), sizeof(pctx->ctx3), endsWith(alg, "sha1") ? "sha1" : "");
    return ERR_OK;
}

int handleStartSignedProperties(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    // The same skip as in startSignedPart, checked here first so that ctx2 and ctx3 are not
    // touched when the part is not read.
    if (pctx->nIgnoreDataFile || !pctx->bCollectSigData) return ERR_OK;
    TSRK_RETURN_IF_ERR(startSignedPart(pctx, false));
    // The Id, for example "S0-SignedProperties", becomes ctx2 for the digests read inside this
    // part.
    TSRK_RETURN_IF_ERR(setCtx2(pctx, tsrkSaxParseFindAttrib(atts, "Id", "")));
    // The Target attribute overwrites ctx3 until the next DigestMethod sets it again.
    copyField(reader::digestMethod(pctx), sizeof(pctx->ctx3), tsrkSaxParseFindAttrib(atts, "Target", ""));
    return ERR_OK;
}

int handleStartSignedInfo(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    (void)atts;
    if (pctx->nIgnoreDataFile || !pctx->bCollectSigData) return ERR_OK;
    return startSignedPart(pctx, true);
}

int handleStartSigningCertificate(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    (void)atts;
    CURRENT_SIGNATURE(pctx, pSig);
    // Makes sure the signer's reference exists before its digest and serial arrive, then points
    // ctx2 at it with the "CERTINFO" address.
    if (!tsrkSigInfo_GetOrCreateCertIDOfType(pSig, CERT_TYPE_SIGNER)) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(pCertID)");
    setPseudoUri(pctx, "CERTINFO");
    return ERR_OK;
}

int handleStartCert(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    // An Id on the element becomes ctx2 first; inside the unsigned properties the pseudo-URI set
    // below overrides it.
    const char* id = tsrkSaxParseFindAttrib(atts, "Id", nullptr);
    if (id) TSRK_RETURN_IF_ERR(setCtx2(pctx, id));
    CURRENT_SIGNATURE(pctx, pSig);
    // Notary data exists only once UnsignedSignatureProperties has started, so only references
    // read there get a new reference of unknown type.
    if (!pSig->pNotary) return ERR_OK;
    if (!pSig->pCertIDs) TSRK_RETURN_IF_ERR(tsrkCertIDList_new(&pSig->pCertIDs));
    CertID* pCid = nullptr;
    TSRK_RETURN_IF_ERR(tsrkCertID_new(&pCid, CERT_TYPE_UNKNOWN, nullptr, nullptr, nullptr, nullptr, 0));
    int err = tsrkCertIDList_addCertID(pSig->pCertIDs, pCid);
    if (err) {
        // The list did not take the reference, so it is freed here to avoid leaking it.
        tsrkCertID_free(pCid);
        return err;
    }
    setPseudoUri(pctx, "UNKNOWN_CERTINFO");
    return ERR_OK;
}

int handleStartUnsignedSignatureProperties(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    (void)atts;
    CURRENT_SIGNATURE(pctx, pSig);
    // pNotary being set shows that this element was already read for the signature.
    if (pSig->pNotary) TSRK_RETURN_ERROR(ERR_XML_PARSE, "(one UnsignedSignatureProperties per signature)");
    NotaryInfo* pNot = nullptr;
    return NotaryInfo_new(&pNot, pctx->pSigDoc, pSig);
}

int handleStartCompleteCertificateRefs(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    (void)atts;
    // The signature is fetched only so that a missing one fails with error 38; ctx2 then routes
    // what follows to the responder's references.
    CURRENT_SIGNATURE(pctx, pSig);
    (void)pSig;
    setPseudoUri(pctx, "RESPONDER_CERTINFO");
    return ERR_OK;
}

int handleStartEncapsulatedX509Certificate(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    CURRENT_SIGNATURE(pctx, pSig);
    const char* id = tsrkSaxParseFindAttrib(atts, "Id", "");
    CertValue* pCv = nullptr;
    // The Id picks the role. "TSA_CERT" is checked first, then "RESPONDER_CERT"; any other Id, or
    // none, gets a new value of unknown type.
    if (std::strstr(id, "TSA_CERT")) {
        pCv = tsrkSigInfo_GetOrCreateCertValueOfType(pSig, CERT_TYPE_TSA);
    } else if (std::strstr(id, "RESPONDER_CERT")) {
        pCv = tsrkSigInfo_GetOrCreateCertValueOfType(pSig, CERT_TYPE_RESPONDER);
    } else {
        // A certificate of no known role gets a value of its own: it never
        // replaces the signer's certificate.
        if (!pSig->pCertValues) TSRK_RETURN_IF_ERR(tsrkCertValueList_new(&pSig->pCertValues));
        TSRK_RETURN_IF_ERR(tsrkCertValue_new(&pCv, CERT_TYPE_UNKNOWN, *id ? id : nullptr, nullptr));
        int err = tsrkCertValueList_addCertValue(pSig->pCertValues, pCv);
        if (err) {
            tsrkCertValue_free(pCv);
            return err;
        }
    }
    if (!pCv) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(pCertValue)");
    // A non-empty Id is stored on the value unless the value already carries the same Id.
    if (*id && (!pCv->szId || std::strcmp(pCv->szId, id) != 0)) TSRK_RETURN_IF_ERR(tsrkCertValue_SetId(pCv, id));
    setPseudoUri(pctx, "RESPONDER_CERTINFO");
    // Starts collecting the certificate text, which handleEndEncapsulatedX509Certificate reads and
    // decodes.
    return tsrkSaxParseStartCollecting(pctx, 1, 1);
}

// ---- End handlers ----

int handleEndSignedProperties(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    // Closes SignedProperties and stores its real digest.
    return endSignedPart(pctx, false);
}

int handleEndSignedInfo(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    // Closes SignedInfo and stores its real digest.
    return endSignedPart(pctx, true);
}

int handleEndSignatureValue(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    CURRENT_SIGNATURE(pctx, pSig);
    // The collected data includes the element markup, so the Base64 text is taken between the
    // first '>' and the next '<'. For example, "<SignatureValue
    // Id=\"S0-SIG\">QUJD</SignatureValue>" gives "QUJD". Without a '>', the text is empty.
    std::string text = collected(pctx);
    size_t gt = text.find('>');
    size_t lt = gt == std::string::npos ? std::string::npos : text.find('<', gt + 1);
    std::string b64 = gt == std::string::npos ? std::string() : text.substr(gt + 1, lt == std::string::npos ? std::string::npos : lt - gt - 1);
    // Collection ends before decoding, so a decoding error still leaves the reader outside the
    // element.
    tsrkSaxParseEndCollecting(pctx, 1, 0);
    MemBuf val;
    int err = decodeText(b64, val.get());
    // An empty decoding passes a non-null empty buffer together with its length.
    if (!err) err = tsrkSigInfo_SetSignatureValue(pSig, static_cast<unsigned char*>(val->pMem ? val->pMem : const_cast<char*>("")), val->nLen);
    return err;
}

int handleEndDigestValue(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    CURRENT_SIGNATURE(pctx, pSig);
    std::string text = collected(pctx);
    tsrkSaxParseEndCollecting(pctx, 1, 0);
    // The id is limited to 9 characters here, so a longer id, such as a long data-file Id, fails
    // with ERR_BUF_LEN before any routing.
    char id[10], adr[20];
    TSRK_RETURN_IF_ERR(decodeURI(reader::pseudoUri(pctx), id, sizeof(id), adr, sizeof(adr)));
    SAXDBG(4, "ctx2: %s id: %s type: %s", reader::pseudoUri(pctx), id, adr);
    MemBuf dig;
    // A bad Base64 text fails before anything is stored, and collection has already ended.
    if (int derr = decodeText(text, dig.get())) return derr;
    const unsigned char* d = static_cast<unsigned char*>(dig->pMem ? dig->pMem : const_cast<char*>(""));
    const int dlen = static_cast<int>(dig->nLen);
    int err = ERR_OK;
    // Routes by the first letter of the id. 'D' or "null" is a data file, 'S' is a signature part
    // or a certificate reference, and 'N' is notary data; any other id leaves the digest unused,
    // with ERR_OK.
    if (id[0] == 'D' || std::strcmp(id, "null") == 0) {
        // Data file digests count only inside the signed SignedInfo, so that unsigned properties
        // cannot change what the signature covers.
        if (!inSignedInfo(pctx)) {
            TSRK_RECORD(ERR_XML_PARSE, "(data file digests are read from SignedInfo)");
            err = ERR_XML_PARSE;
        } else {
            DocInfo* pDi = findDocInfo(pSig, id);
            // A "MimeType" or "MIME" address sets the digest of the file's MIME type, and any
            // other address sets the file's own digest with the method from ctx3. A data file not
            // seen yet is created on its first digest.
            if (std::strcmp(adr, "MimeType") == 0 || std::strcmp(adr, "MIME") == 0) {
                if (!pDi)
                    err = addDocInfo(&pDi, pSig, id, nullptr, nullptr, 0, d, dlen);
                else
                    err = setDocInfoMimeDigest(pDi, d, dlen);
            } else {
                if (!pDi)
                    err = addDocInfo(&pDi, pSig, id, reader::digestMethod(pctx), d, dlen, nullptr, 0);
                else
                    err = setDocInfoDigest(pDi, d, dlen, reader::digestMethod(pctx));
            }
        }
    } else if (id[0] == 'S') {
        if (std::strcmp(adr, "SignedProperties") == 0) {
            if (!inSignedInfo(pctx)) {
                TSRK_RECORD(ERR_XML_PARSE, "(the SignedProperties digest is read from SignedInfo)");
                err = ERR_XML_PARSE;
            } else {
                err = tsrkSigInfo_SetSigPropDigest(pSig, d, dlen);
            }
        } else if (std::strcmp(adr, "CERTINFO") == 0) {
            // The signer's certificate digest is taken only from inside SignedProperties.
            if (!inSignedProperties(pctx)) {
                TSRK_RECORD(ERR_XML_PARSE, "(the signer's certificate digest is read from SignedProperties)");
                err = ERR_XML_PARSE;
            } else {
                CertID* pCid = tsrkSigInfo_GetOrCreateCertIDOfType(pSig, CERT_TYPE_SIGNER);
                if (!pCid) {
                    TSRK_RECORD(ERR_NULL_POINTER, "(pCertID)");
                    err = ERR_NULL_POINTER;
                } else {
                    err = tsrkCertID_SetDigestValue(pCid, d, dlen);
                }
            }
        } else if (std::strcmp(adr, "UNKNOWN_CERTINFO") == 0) {
            // Goes to the reference that handleStartCert appended last.
            CertID* pCid = pSig->pCertIDs && pSig->pCertIDs->nCertIDs > 0
                               ? pSig->pCertIDs->pCertIDs[pSig->pCertIDs->nCertIDs - 1]
                               : nullptr;
            if (!pCid) {
                TSRK_RECORD(ERR_NULL_POINTER, "(pCertID)");
                err = ERR_NULL_POINTER;
            } else {
                err = tsrkCertID_SetDigestValue(pCid, d, dlen);
            }
        }
    } else if (id[0] == 'N') {
        // The notary is looked up by the full id, for example "N0", across the document, not only
        // under the current signature.
        NotaryInfo* pNot = getNotaryWithId(pctx->pSigDoc, id);
        if (!pNot) {
            TSRK_RECORD(ERR_NULL_POINTER, "(pNotInfo)");
            err = ERR_NULL_POINTER;
        } else {
            err = tsrkNotInfo_SetOcspDigest(pNot, d, dlen);
        }
    }
    return err;
}

int handleEndX509Certificate(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    CURRENT_SIGNATURE(pctx, pSig);
    std::string text = collected(pctx);
    // Collection ends before decoding, so a decoding failure does not leave the reader collecting.
    tsrkSaxParseEndCollecting(pctx, 1, 0);
    X509* cert = nullptr;
    TSRK_RETURN_IF_ERR(tsrkDecodeX509PEMData(&cert, text.c_str(), static_cast<int>(text.size())));
    // The decoded certificate is a reference of its own, and the same bytes
    // decoded again on this thread give the same object: when the signature
    // already holds it, the setter keeps the reference it has and this one
    // is dropped.
    X509* held = tsrkSigInfo_GetSignersCert(pSig);
    // The signer's certificate held before the call is noted, so the compare on the next line can
    // tell whether the setter kept its own reference to the same object.
    int err = tsrkSigInfo_SetSignersCert(pSig, cert);
    if (err || held == cert) X509_free(cert);
    return err;
}

int handleEndEncapsulatedX509Certificate(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    CURRENT_SIGNATURE(pctx, pSig);
    std::string text = collected(pctx);
    tsrkSaxParseEndCollecting(pctx, 1, 0);
    X509* cert = nullptr;
    TSRK_RETURN_IF_ERR(tsrkDecodeX509PEMData(&cert, text.c_str(), static_cast<int>(text.size())));
    // An encapsulated certificate with no value to hold it is freed and dropped without an error.
    CertValue* pCv = tsrkSigInfo_GetLastCertValue(pSig);
    if (!pCv) {
        X509_free(cert);
        return ERR_OK;
    }
    // As for the signer's certificate: a value that already holds this
    // object keeps its own reference.
    X509* held = pCv->pCert;
    int err = tsrkCertValue_SetCert(pCv, cert);
    if (err || held == cert) X509_free(cert);
    return err;
}

int handleEndEncapsulatedOCSPValue(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    NotaryInfo* pNot = nullptr;
    SignatureInfo* pSig = lastSignature(pctx);
    if (pSig) pNot = pSig->pNotary;
    if (!pNot) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(pNotInfo)");
    std::string text = collected(pctx);
    OCSP_RESPONSE* resp = nullptr;
    // The text is decoded from the collected copy, so ending the collection afterwards does not
    // change it.
    int err = tessark::decodeResponsePem(&resp, reinterpret_cast<unsigned char*>(&text[0]),
                                         static_cast<int>(text.size()));
    tsrkSaxParseEndCollecting(pctx, 1, 0);
    // The owner frees the response on every return below, whether or not the call succeeds.
    OcspResponsePtr owner(resp);
    if (err) return err;
    if (!resp) TSRK_RETURN_ERROR(ERR_OCSP_RESP_TYPE, "(resp)");
    // The digest read from CompleteRevocationRefs stays as the file carries
    // it, in every version: verification compares it with the response.
    // The responder's certificate reference, too, is the one the container
    // holds (matched below): none is made up from the certificate.
    err = tessark::bindResponse(pctx->pSigDoc, pNot, resp, nullptr, 0);
    if (err) return err;
    // Responder matching runs only when no error has been recorded earlier in the parse.
    if (!pctx->errcode) err = selectCertIdAndValueTypes(pctx, pSig);
    return err;
}

int handleEndSigningTime(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    CURRENT_SIGNATURE(pctx, pSig);
    std::string text = collected(pctx);
    tsrkSaxParseEndCollecting(pctx, 1, 0);
    // The signing time is stored as the text of the element, without parsing.
    return setString(&pSig->szTimeStamp, text.c_str(), -1);
}

int handleAdrEntry(SigDocParse* pctx, int nAdr) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    CURRENT_SIGNATURE(pctx, pSig);
    std::string text = collected(pctx);
    tsrkSaxParseEndCollecting(pctx, 1, 0);
    const char* t = text.c_str();
    // The number picks the argument slot of setSignatureProductionPlace: 1 is the first, 2 the
    // second, 3 the fourth and 4 the third. Any other number only ends the collection.
    switch (nAdr) {
        case 1: return setSignatureProductionPlace(pSig, t, nullptr, nullptr, nullptr);
        case 2: return setSignatureProductionPlace(pSig, nullptr, t, nullptr, nullptr);
        case 3: return setSignatureProductionPlace(pSig, nullptr, nullptr, nullptr, t);
        case 4: return setSignatureProductionPlace(pSig, nullptr, nullptr, t, nullptr);
        default: return ERR_OK;
    }
}

int handleEndClaimedRole(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    CURRENT_SIGNATURE(pctx, pSig);
    std::string text = collected(pctx);
    tsrkSaxParseEndCollecting(pctx, 1, 0);
    // 0 marks a claimed role, and handleEndCertifiedRole passes 1 for a certified one.
    return addSignerRole(pSig, 0, text.c_str(), -1, 0);
}

int handleEndCertifiedRole(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    CURRENT_SIGNATURE(pctx, pSig);
    std::string text = collected(pctx);
    tsrkSaxParseEndCollecting(pctx, 1, 0);
    return addSignerRole(pSig, 1, text.c_str(), -1, 0);
}

namespace {

// The serial number or issuer name of the certificate reference that ctx2
// names: the signer's (from SignedProperties) or the last one read from the
// unsigned properties.
int setIssuerField(SigDocParse* pctx, bool serial) {
    CURRENT_SIGNATURE(pctx, pSig);
    std::string text = collected(pctx);
    tsrkSaxParseEndCollecting(pctx, 1, 0);
    // An IssuerSerial that holds X509IssuerName and X509SerialNumber has no
    // text of its own left here.
    if (text.empty()) return ERR_OK;
    // Buffers of 20 bytes fit the addresses compared here, "CERTINFO" and "UNKNOWN_CERTINFO"; a
    // longer id or address fails with ERR_BUF_LEN.
    char id[20], adr[20];
    TSRK_RETURN_IF_ERR(decodeURI(reader::pseudoUri(pctx), id, sizeof(id), adr, sizeof(adr)));
    CertID* pCid = nullptr;
    if (std::strcmp(adr, "CERTINFO") == 0) {
        if (!inSignedProperties(pctx)) {
            TSRK_RETURN_ERROR(ERR_XML_PARSE, "(the signer's certificate reference is read from SignedProperties)");
        }
        pCid = tsrkSigInfo_GetOrCreateCertIDOfType(pSig, CERT_TYPE_SIGNER);
    } else if (std::strcmp(adr, "UNKNOWN_CERTINFO") == 0) {
        pCid = pSig->pCertIDs && pSig->pCertIDs->nCertIDs > 0 ? pSig->pCertIDs->pCertIDs[pSig->pCertIDs->nCertIDs - 1]
                                                               : nullptr;
    } else {
        // Any other address, for example the responder's "RESPONDER_CERTINFO", is ignored without
        // an error.
        return ERR_OK;
    }
    if (!pCid) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(pCertID)");
    if (serial) {
        // A serial number is a number: the line breaks that older versions
        // write around it are not part of it.
        size_t a = text.find_first_not_of(" \t\r\n");
        size_t b = text.find_last_not_of(" \t\r\n");
        // Trimming example: " \n 12345 \n" becomes "12345", and a text of only white space becomes
        // "".
        text = a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
        return tsrkCertID_SetIssuerSerial(pCid, text.c_str());
    }
    return tsrkCertID_SetIssuerName(pCid, text.c_str());
}

// Stores the OCSP responder id of the current signature's notary data, either as a name or as a
// decoded key, and records its type for selectCertIdAndValueTypes.
int setResponderId(SigDocParse* pctx, bool byKeyOnly) {
    SignatureInfo* pSig = lastSignature(pctx);
    NotaryInfo* pNot = pSig ? pSig->pNotary : nullptr;
    std::string text = collected(pctx);
    // Collection ends before the notary check, so a missing notary still leaves the reader outside
    // the element.
    tsrkSaxParseEndCollecting(pctx, 1, 0);
    if (!pNot) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(pNotInfo)");
    // A ResponderID text holding both "CN=" and "C=", for example "C=EE,CN=Resp", is kept as a
    // name; any other text, or any ByKey text, is decoded as Base64 key bytes.
    if (!byKeyOnly && isTextResponderId(text.c_str())) {
        pNot->nRespIdType = RESPID_NAME_TYPE;
        return tsrkNotInfo_SetResponderId(pNot, text.c_str(), -1);
    }
    MemBuf key;
    if (int derr = decodeText(text, key.get())) return derr;
    pNot->nRespIdType = RESPID_KEY_TYPE;
    // An empty decoded key is passed as a non-null empty buffer together with its length.
    int err = tsrkNotInfo_SetResponderId(pNot, key->pMem ? key->pMem : "", key->nLen);
    return err;
}

}  // namespace

int handleEndIssuerSerial(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    // true stores the trimmed text as the reference's serial number.
    return setIssuerField(pctx, true);
}

int handleEndIssuerName(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    // false stores the text as the issuer name, without trimming.
    return setIssuerField(pctx, false);
}

int handleEndResponderID(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    // Decides between a name and a key from the text itself.
    return setResponderId(pctx, false);
}

int handleEndByKey(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    // ByKey always holds a key, so the name test is skipped.
    return setResponderId(pctx, true);
}
