// Confirmations in the model: OCSP responses decoded from DER and Base64,
// a response's fields read into a signature's NotaryInfo, and the digest
// that the confirmation stores.
#include <tessark/TessarkObj.h>

#include <cstdlib>
#include <string>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>

#include "internal/Der.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "model/Notary.h"

namespace tessark {

// ---------------------------------------------------------------- conversions

int decodeResponseDer(OCSP_RESPONSE** ppResp, const unsigned char* data, int len) {
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NULL_PARAM(ppResp);
    *ppResp = nullptr;
    // A negative length is refused before the buffer is made. A length of 0 reaches the parser and
    // ends as ERR_OCSP_RESP_TYPE.
    TSRK_RETURN_IF_NOT(len >= 0, ERR_INVALID_PARAMETER);
    BioPtr b1(BIO_new_mem_buf(data, len));
    TSRK_RETURN_IF_NOT((b1), ERR_NULL_POINTER);
    *ppResp = d2i_OCSP_RESPONSE_bio(b1.get(), nullptr);
    tsrkDebug(3, "tsrkDecodeOCSPResponseData", "Decoding %d bytes DER data - OCSP_RESPONSE %s", len,
              *ppResp ? "OK" : "ERROR");
    // OpenSSL's queued parse errors are dropped, so the library's own code is the only report.
    ERR_clear_error();
    TSRK_RETURN_IF_NOT((*ppResp), ERR_OCSP_RESP_TYPE);
    return ERR_OK;
}

int decodeResponsePem(OCSP_RESPONSE** ppResp, const unsigned char* data, int len) {
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NULL_PARAM(ppResp);
    *ppResp = nullptr;
    TSRK_RETURN_IF_NOT(len >= 0, ERR_INVALID_PARAMETER);
    // Zeroed, with one byte beyond `len`, so the decoded bytes are always followed by a zero.
    unsigned char* p1 = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(len) + 1));
    TSRK_RETURN_IF_BAD_ALLOC(p1);
    MallocPtr hold(p1);
    int l1 = len;
    decode(data, len, p1, &l1);
    // A decoded length outside 0..len is taken as nothing decoded, which the DER step then rejects
    // as ERR_OCSP_RESP_TYPE.
    if (l1 < 0 || l1 > len) l1 = 0;
    int err = decodeResponseDer(ppResp, p1, l1);
    tsrkDebug(3, "tsrkDecodeOCSPResponsePEMData", "Decoding %d bytes PEM data - OSCP_RESPONSE %s", len,
              err ? "ERROR" : "OK");
    return err;
}

int readResponse(OCSP_RESPONSE** ppResp, const TessarkMemBuf* pMBufInData) {
    TSRK_RETURN_IF_NULL_PARAM(ppResp);
    TSRK_RETURN_IF_NULL_PARAM(pMBufInData);
    TSRK_RETURN_IF_NULL_PARAM(pMBufInData->pMem);
    const unsigned char* p = static_cast<const unsigned char*>(pMBufInData->pMem);
    *ppResp = pMBufInData->nLen > 0 ? d2i_OCSP_RESPONSE(nullptr, &p, pMBufInData->nLen) : nullptr;
    tsrkDebug(4, "tsrkOcspReadOcspResp", "OCSP_RESPONSE: %s", *ppResp ? "OK" : "ERR");
    ERR_clear_error();
    TSRK_RETURN_IF_NOT((*ppResp), ERR_OCSP_RESP_TYPE);
    return ERR_OK;
}

int writeResponse(OCSP_RESPONSE* pResp, TessarkMemBuf* pMBufOutData) {
    TSRK_RETURN_IF_NULL_PARAM(pResp);
    TSRK_RETURN_IF_NULL_PARAM(pMBufOutData);
    // Two passes: the first with a null pointer only measures, the second writes. Lengths of zero
    // or less are refused before the output buffer is touched.
    int len = i2d_OCSP_RESPONSE(pResp, nullptr);
    TSRK_RETURN_IF_NOT(len > 0, ERR_OCSP_RESP_TYPE);
    // The output's old contents are freed first. Any later failure therefore leaves the buffer
    // without its previous data.
    tsrkMemBuf_free(pMBufOutData);
    // The allocation has room to spare beyond the DER, and the zero byte written at [len] needs at
    // least one byte of it.
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(pMBufOutData, len + 50));
    unsigned char* p = static_cast<unsigned char*>(pMBufOutData->pMem);
    int written = i2d_OCSP_RESPONSE(pResp, &p);
    // If the two passes disagree, the half-written buffer is freed before the error is returned.
    if (written != len) {
        tsrkMemBuf_free(pMBufOutData);
        TSRK_RETURN_IF_NOT(written == len, ERR_OCSP_RESP_TYPE);
    }
    pMBufOutData->nLen = len;
    static_cast<unsigned char*>(pMBufOutData->pMem)[len] = 0;
    return ERR_OK;
}

// ---------------------------------------------------------------- binding

int certStatusError(int status) {
    switch (status) {
        case V_OCSP_CERTSTATUS_GOOD:
            return ERR_OK;
        case V_OCSP_CERTSTATUS_REVOKED:
            return ERR_OCSP_CERT_REVOKED;
        case V_OCSP_CERTSTATUS_UNKNOWN:
            return ERR_OCSP_CERT_UNKNOWN;
        default:
            // Any value other than the three defined statuses maps to ERR_OCSP_RESP_STATUS.
            return ERR_OCSP_RESP_STATUS;
    }
}

namespace {

// A cursor over the DER form of an object: each step reads one header and
// leaves `p` at its content.
struct DerCursor {
    // The cursor owns its bytes, and `p` and `end` point into them. It must not be copied, since a
    // copy's pointers would still point into the original's string.
    std::string der;
    const unsigned char* p;
    const unsigned char* end;
    long len = 0;
    int tag = 0, xclass = 0;
    explicit DerCursor(std::string bytes)
        : der(std::move(bytes)), p(reinterpret_cast<const unsigned char*>(der.data())), end(p + der.size()) {}
    // False on a malformed header or at the end.
    bool next() { return p < end && !(ASN1_get_object(&p, &len, &tag, &xclass, end - p) & 0x80); }
    bool nextTag(int want) { return next() && tag == want; }
};

// The responseType of a response's responseBytes: NID, or NID_undef when the
// type is unknown, or -1 when the response has no responseBytes.
int responseBytesType(OCSP_RESPONSE* resp) {
    // The response is encoded again and walked by hand, since only the DER form is read here.
    DerCursor c(derOf(resp, i2d_OCSP_RESPONSE));
    // OCSPResponse ::= SEQUENCE { responseStatus, responseBytes [0] EXPLICIT OPTIONAL }
    if (!c.nextTag(V_ASN1_SEQUENCE) || !c.nextTag(V_ASN1_ENUMERATED)) return -1;
    // Skips the ENUMERATED status's content, so the next header is the optional [0].
    c.p += c.len;
    if (!c.nextTag(0) || c.xclass != V_ASN1_CONTEXT_SPECIFIC || !c.nextTag(V_ASN1_SEQUENCE)) return -1;
    // `p` is now at responseType. An unreadable object gives NID_undef, and so does OBJ_obj2nid
    // for an object it does not know.
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &c.p, c.end - c.p);
    if (!obj) return NID_undef;
    int nid = OBJ_obj2nid(obj);
    ASN1_OBJECT_free(obj);
    return nid;
}

// The version field of a basic response's ResponseData (0 when absent).
long basicResponseVersion(OCSP_BASICRESP* bs) {
    DerCursor c(derOf(bs, i2d_OCSP_BASICRESP));
    // BasicOCSPResponse ::= SEQUENCE { tbsResponseData SEQUENCE { version [0] EXPLICIT DEFAULT v1, ... } ... }
    if (!c.nextTag(V_ASN1_SEQUENCE) || !c.nextTag(V_ASN1_SEQUENCE) || !c.next()) return -1;
    // Any first field other than [0] means the version was omitted, so it is v1, that is 0.
    if (c.xclass != V_ASN1_CONTEXT_SPECIFIC || c.tag != 0) return 0;
    // Inside [0] EXPLICIT the content is the INTEGER itself, read within the tag's length.
    ASN1_INTEGER* v = d2i_ASN1_INTEGER(nullptr, &c.p, c.len);
    if (!v) return -1;
    long version = ASN1_INTEGER_get(v);
    ASN1_INTEGER_free(v);
    return version;
}

std::string objectText(const ASN1_OBJECT* obj) {
    char buf[128] = {0};
    // With flag 0 a known object gives its long name (bindResponse compares against "OCSP Nonce"),
    // an unknown one its dotted numbers. A null object or a failure gives the empty string.
    if (!obj || OBJ_obj2txt(buf, sizeof buf, obj, 0) <= 0) return std::string();
    return buf;
}

}  // namespace

int bindResponse(SignedDoc* pSigDoc, NotaryInfo* pNotary, OCSP_RESPONSE* resp, X509* notCert, int initDigest) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(resp);
    int err = ERR_OK;
    // Any status other than successful ends here with its own error code. An unlisted value gives
    // ERR_OCSP_UNSUCCESSFUL.
    switch (OCSP_response_status(resp)) {
        case OCSP_RESPONSE_STATUS_SUCCESSFUL: break;
        case OCSP_RESPONSE_STATUS_MALFORMEDREQUEST: err = ERR_OCSP_MALFORMED; break;
        case OCSP_RESPONSE_STATUS_INTERNALERROR: err = ERR_OCSP_INTERNALERR; break;
        case OCSP_RESPONSE_STATUS_TRYLATER: err = ERR_OCSP_TRYLATER; break;
        case OCSP_RESPONSE_STATUS_SIGREQUIRED: err = ERR_OCSP_SIGREQUIRED; break;
        case OCSP_RESPONSE_STATUS_UNAUTHORIZED: err = ERR_OCSP_UNAUTHORIZED; break;
        default: err = ERR_OCSP_UNSUCCESSFUL; break;
    }
    if (err) TSRK_RETURN_ERROR(err, "");
    int type = responseBytesType(resp);
    // A response without responseBytes is reported as a missing parameter. Present bytes of any
    // type other than basic give ERR_OCSP_RESP_TYPE.
    if (type == -1) TSRK_RETURN_ERROR(ERR_NULL_PARAM, "((resp->responseBytes))");
    TSRK_RETURN_IF_NOT(type == NID_id_pkix_OCSP_basic, ERR_OCSP_RESP_TYPE);
    // The holder frees the basic response, which OCSP_response_get1_basic returns as a separate
    // object.
    OcspBasicRespPtr basic(OCSP_response_get1_basic(resp));
    ERR_clear_error();
    TSRK_RETURN_IF_NOT((basic), ERR_OCSP_NO_BASIC_RESP);
    // Only version v1 (0) is accepted, and a malformed ResponseData, where the version reads as
    // -1, fails here too.
    TSRK_RETURN_IF_NOT(basicResponseVersion(basic.get()) == 0, ERR_OCSP_WRONG_VERSION);
    // A confirmation covers exactly one certificate, so zero or several single responses are
    // refused.
    TSRK_RETURN_IF_NOT(OCSP_resp_count(basic.get()) == 1, ERR_OCSP_ONE_RESPONSE);
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), 0);
    if (!single) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "((single))");
    const OCSP_CERTID* cid = OCSP_SINGLERESP_get0_id(single);
    if (!cid) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "((cid))");
    int status = OCSP_single_get0_status(single, nullptr, nullptr, nullptr, nullptr);
    tsrkDebug(4, "initializeNotaryInfoWithOCSP", "CertStatus-type: %d", status);
    // Only a good status binds; revoked, unknown and anything else return the error
    // certStatusError maps.
    if (status != V_OCSP_CERTSTATUS_GOOD) {
        err = certStatusError(status);
        tsrkDebug(4, "initializeNotaryInfoWithOCSP", "errcode: %d", err);
        TSRK_RETURN_ERROR(err, "");
    }
    // Exactly one response extension is allowed, and it must be the nonce. No extension, two or
    // more, or a different one all give ERR_OCSP_NO_NONCE.
    X509_EXTENSION* ext =
        OCSP_BASICRESP_get_ext_count(basic.get()) == 1 ? OCSP_BASICRESP_get_ext(basic.get(), 0) : nullptr;
    if (!ext || objectText(X509_EXTENSION_get_object(ext)) != "OCSP Nonce") TSRK_RETURN_ERROR(ERR_OCSP_NO_NONCE, "");
    const ASN1_OCTET_STRING* keyId = nullptr;
    const X509_NAME* name = nullptr;
    OCSP_resp_get0_id(basic.get(), &keyId, &name);
    // Of the two results, one is set for a responder id by name and the other for one by key. With
    // neither, the id is of no form this reads.
    if (!name && !keyId) TSRK_RETURN_ERROR(ERR_OCSP_WRONG_RESPID, "");
    // Fill the confirmation.
    char produced[500] = {0};
    // producedAt is written as text in the container's own time format.
    err = asn1time2str(pSigDoc, OCSP_resp_get0_produced_at(basic.get()), produced,
                       sizeof produced);
    if (!err) err = setString(&pNotary->timeProduced, produced, -1);
    // The branch below runs only when there is no name, and then the check above guarantees a key
    // id. An empty DN is stored as "" with its length.
    if (!err && name) {
        MemBuf dn;
        err = tsrkCertGetDNFromName(const_cast<X509_NAME*>(name), dn.get());
        if (!err) err = tsrkMemAssignData(&pNotary->mbufRespId, dn->pMem ? dn->pMem : "", dn->nLen);
        if (!err) pNotary->nRespIdType = RESPID_NAME_TYPE;
    } else if (!err) {
        err = tsrkMemAssignData(&pNotary->mbufRespId, ASN1_STRING_get0_data(keyId), ASN1_STRING_length(keyId));
        if (!err) pNotary->nRespIdType = RESPID_KEY_TYPE;
    }
    if (!err) {
        ASN1_OBJECT* md = nullptr;
        // The CertID's hash algorithm and the response's signature algorithm are stored as object
        // text. An unreadable object stores an empty string.
        OCSP_id_get0_info(nullptr, &md, nullptr, nullptr, const_cast<OCSP_CERTID*>(cid));
        std::string digType = objectText(md);
        err = setString(&pNotary->szDigestType, digType.c_str(), -1);
    }
    if (!err) {
        const ASN1_OBJECT* sigObj = nullptr;
        X509_ALGOR_get0(&sigObj, nullptr, nullptr, OCSP_resp_get0_tbs_sigalg(basic.get()));
        std::string sigType = objectText(sigObj);
        err = setString(&pNotary->szSigType, sigType.c_str(), -1);
    }
    // Each step runs only if all before it succeeded. Fields already set stay set after a later
    // failure.
    if (!err && notCert) err = addNotaryInfoCert(pSigDoc, pNotary, notCert);
    if (!err) err = tsrkNotInfo_SetOCSPResponse_Value(pNotary, resp);
    // The digest is stored only when asked for and when a responder certificate was given, and it
    // is the last step.
    if (!err && initDigest && notCert) err = storeNotaryDigest(pSigDoc, pNotary);
    // The error is recorded once here rather than at each step.
    if (err) TSRK_RECORD(err, "(err == 0)");
    return err;
}

int storeNotaryDigest(SignedDoc* pSigDoc, NotaryInfo* pNotary) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    unsigned char buf[25];
    // `len` goes in as the buffer's size and comes back as the digest's length, which is what gets
    // stored.
    int len = sizeof buf;
    TSRK_RETURN_IF_ERR(calculateNotaryInfoDigest(pSigDoc, pNotary, buf, &len));
    return tsrkNotInfo_SetOcspDigest(pNotary, buf, len);
}

}  // namespace tessark
