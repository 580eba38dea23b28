// Confirmations in the model: OCSP responses decoded from DER and Base64,
// a response's fields read into a signature's NotaryInfo, and the digest
// that the confirmation stores.
#include <tessark/TessarkObj.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>

#include "cert/CertShared.h"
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
    TSRK_RETURN_IF_NOT(len >= 0, ERR_INVALID_PARAMETER);
    BioPtr b1(BIO_new_mem_buf(data, len));
    TSRK_RETURN_IF_NOT((b1), ERR_NULL_POINTER);
    *ppResp = d2i_OCSP_RESPONSE_bio(b1.get(), nullptr);
    tsrkDebug(3, "tsrkDecodeOCSPResponseData", "Decoding %d bytes DER data - OCSP_RESPONSE %s", len,
              *ppResp ? "OK" : "ERROR");
    ERR_clear_error();
    TSRK_RETURN_IF_NOT((*ppResp), ERR_OCSP_RESP_TYPE);
    return ERR_OK;
}

int decodeResponsePem(OCSP_RESPONSE** ppResp, const unsigned char* data, int len) {
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NULL_PARAM(ppResp);
    *ppResp = nullptr;
    TSRK_RETURN_IF_NOT(len >= 0, ERR_INVALID_PARAMETER);
    unsigned char* p1 = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(len) + 1));
    TSRK_RETURN_IF_BAD_ALLOC(p1);
    MallocPtr hold(p1);
    int l1 = len;
    decode(data, len, p1, &l1);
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
    int len = i2d_OCSP_RESPONSE(pResp, nullptr);
    TSRK_RETURN_IF_NOT(len > 0, ERR_OCSP_RESP_TYPE);
    tsrkMemBuf_free(pMBufOutData);
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(pMBufOutData, len + 50));
    unsigned char* p = static_cast<unsigned char*>(pMBufOutData->pMem);
    int written = i2d_OCSP_RESPONSE(pResp, &p);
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
            return ERR_OCSP_RESP_STATUS;
    }
}

namespace {

// A cursor over the DER form of an object: each step reads one header and
// leaves `p` at its content.
struct DerCursor {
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
    DerCursor c(derOf(resp, i2d_OCSP_RESPONSE));
    // OCSPResponse ::= SEQUENCE { responseStatus, responseBytes [0] EXPLICIT OPTIONAL }
    if (!c.nextTag(V_ASN1_SEQUENCE) || !c.nextTag(V_ASN1_ENUMERATED)) return -1;
    c.p += c.len;
    if (!c.nextTag(0) || c.xclass != V_ASN1_CONTEXT_SPECIFIC || !c.nextTag(V_ASN1_SEQUENCE)) return -1;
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
    if (c.xclass != V_ASN1_CONTEXT_SPECIFIC || c.tag != 0) return 0;
    ASN1_INTEGER* v = d2i_ASN1_INTEGER(nullptr, &c.p, c.len);
    if (!v) return -1;
    long version = ASN1_INTEGER_get(v);
    ASN1_INTEGER_free(v);
    return version;
}

std::string objectText(const ASN1_OBJECT* obj) {
    char buf[128] = {0};
    if (!obj || OBJ_obj2txt(buf, sizeof buf, obj, 0) <= 0) return std::string();
    return buf;
}

}  // namespace

// ---- The basic response, its certificates decoded once ----
//
// OpenSSL decodes every certificate a basic response carries, and decoding
// a certificate (its public key through the provider decoders) is the
// dearest step of reading or verifying a confirmation. The certificates are
// taken apart here and decoded through the certificate layer, which hands
// out the certificate it decoded last from the same bytes; the rest of the
// response is decoded by OpenSSL without them. Anything but the plain DER
// shape of a response goes to OpenSSL's own decoding instead.
namespace {

// One DER element: where it starts, its content and where it ends.
struct Tlv {
    const unsigned char* start = nullptr;
    const unsigned char* content = nullptr;
    const unsigned char* end = nullptr;
    int tag = 0;
    int cls = 0;
    bool constructed = false;
};

// Reads the element at `p` (which must end by `end`) and moves `p` past it.
// False for a malformed element or one of indefinite length.
bool readTlv(const unsigned char*& p, const unsigned char* end, Tlv& t) {
    if (p >= end) return false;
    const unsigned char* q = p;
    long len = 0;
    int tag = 0, cls = 0;
    const int r = ASN1_get_object(&q, &len, &tag, &cls, static_cast<long>(end - p));
    if ((r & 0x80) || (r & 0x01) || len < 0 || len > end - q) return false;
    t.start = p;
    t.content = q;
    t.end = q + len;
    t.tag = tag;
    t.cls = cls;
    t.constructed = (r & V_ASN1_CONSTRUCTED) != 0;
    p = t.end;
    return true;
}

bool isUniversal(const Tlv& t, int tag, bool constructed) {
    return t.cls == V_ASN1_UNIVERSAL && t.tag == tag && t.constructed == constructed;
}

// The id-pkix-ocsp-basic object identifier's content bytes.
const unsigned char kBasicOid[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};

// The basic response decoded with its certificates taken apart, or NULL
// when the response does not have the plain shape this expects.
OCSP_BASICRESP* decodeBasicParts(OCSP_RESPONSE* resp) {
    const std::string der = derOf(resp, [](OCSP_RESPONSE* r, unsigned char** pp) { return i2d_OCSP_RESPONSE(r, pp); });
    if (der.empty()) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    Tlv outer, status, bytesTag, bytes, type, octets;
    if (!readTlv(p, end, outer) || !isUniversal(outer, V_ASN1_SEQUENCE, true) || p != end) return nullptr;
    p = outer.content;
    if (!readTlv(p, outer.end, status) || !readTlv(p, outer.end, bytesTag) || p != outer.end) return nullptr;
    if (bytesTag.cls != V_ASN1_CONTEXT_SPECIFIC || bytesTag.tag != 0 || !bytesTag.constructed) return nullptr;
    p = bytesTag.content;
    if (!readTlv(p, bytesTag.end, bytes) || !isUniversal(bytes, V_ASN1_SEQUENCE, true) || p != bytesTag.end)
        return nullptr;
    p = bytes.content;
    if (!readTlv(p, bytes.end, type) || !isUniversal(type, V_ASN1_OBJECT, false) ||
        type.end - type.content != static_cast<long>(sizeof(kBasicOid)) ||
        std::memcmp(type.content, kBasicOid, sizeof(kBasicOid)) != 0)
        return nullptr;
    if (!readTlv(p, bytes.end, octets) || !isUniversal(octets, V_ASN1_OCTET_STRING, false) || p != bytes.end)
        return nullptr;
    // BasicOCSPResponse: tbsResponseData, signatureAlgorithm, signature and
    // the certificates, [0] EXPLICIT SEQUENCE OF Certificate.
    p = octets.content;
    Tlv basic, tbs, alg, sig, certsTag, certs;
    if (!readTlv(p, octets.end, basic) || !isUniversal(basic, V_ASN1_SEQUENCE, true) || p != octets.end) return nullptr;
    p = basic.content;
    if (!readTlv(p, basic.end, tbs) || !readTlv(p, basic.end, alg) || !readTlv(p, basic.end, sig) ||
        !readTlv(p, basic.end, certsTag) || p != basic.end)
        return nullptr;
    if (certsTag.cls != V_ASN1_CONTEXT_SPECIFIC || certsTag.tag != 0 || !certsTag.constructed) return nullptr;
    p = certsTag.content;
    if (!readTlv(p, certsTag.end, certs) || !isUniversal(certs, V_ASN1_SEQUENCE, true) || p != certsTag.end ||
        certs.content == certs.end)
        return nullptr;
    // The response without its certificates.
    const long bodyLen = static_cast<long>(sig.end - tbs.start);
    const int headLen = ASN1_object_size(1, static_cast<int>(bodyLen), V_ASN1_SEQUENCE) - static_cast<int>(bodyLen);
    if (bodyLen > INT_MAX / 2 || headLen <= 0) return nullptr;
    std::string stripped(static_cast<size_t>(headLen), '\0');
    auto* h = reinterpret_cast<unsigned char*>(&stripped[0]);
    ASN1_put_object(&h, 1, static_cast<int>(bodyLen), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    if (h != reinterpret_cast<unsigned char*>(&stripped[0]) + headLen) return nullptr;
    stripped.append(reinterpret_cast<const char*>(tbs.start), static_cast<size_t>(bodyLen));
    const auto* sp = reinterpret_cast<const unsigned char*>(stripped.data());
    OcspBasicRespPtr out(d2i_OCSP_BASICRESP(nullptr, &sp, static_cast<long>(stripped.size())));
    if (!out || sp != reinterpret_cast<const unsigned char*>(stripped.data()) + stripped.size()) return nullptr;
    p = certs.content;
    while (p < certs.end) {
        Tlv cert;
        if (!readTlv(p, certs.end, cert)) return nullptr;
        X509Ptr x(decodeCertDer(cert.start, static_cast<long>(cert.end - cert.start)));
        if (!x || OCSP_basic_add1_cert(out.get(), x.get()) != 1) return nullptr;
    }
    return out.release();
}

}  // namespace

OCSP_BASICRESP* decodeBasicResponse(OCSP_RESPONSE* resp) {
    if (!resp) return nullptr;
    ERR_set_mark();
    OCSP_BASICRESP* basic = decodeBasicParts(resp);
    ERR_pop_to_mark();
    return basic ? basic : OCSP_response_get1_basic(resp);
}

int bindResponse(SignedDoc* pSigDoc, NotaryInfo* pNotary, OCSP_RESPONSE* resp, X509* notCert, int initDigest) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(resp);
    int err = ERR_OK;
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
    if (type == -1) TSRK_RETURN_ERROR(ERR_NULL_PARAM, "((resp->responseBytes))");
    TSRK_RETURN_IF_NOT(type == NID_id_pkix_OCSP_basic, ERR_OCSP_RESP_TYPE);
    OcspBasicRespPtr basic(decodeBasicResponse(resp));
    ERR_clear_error();
    TSRK_RETURN_IF_NOT((basic), ERR_OCSP_NO_BASIC_RESP);
    TSRK_RETURN_IF_NOT(basicResponseVersion(basic.get()) == 0, ERR_OCSP_WRONG_VERSION);
    TSRK_RETURN_IF_NOT(OCSP_resp_count(basic.get()) == 1, ERR_OCSP_ONE_RESPONSE);
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), 0);
    if (!single) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "((single))");
    const OCSP_CERTID* cid = OCSP_SINGLERESP_get0_id(single);
    if (!cid) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "((cid))");
    int status = OCSP_single_get0_status(single, nullptr, nullptr, nullptr, nullptr);
    tsrkDebug(4, "initializeNotaryInfoWithOCSP", "CertStatus-type: %d", status);
    if (status != V_OCSP_CERTSTATUS_GOOD) {
        err = certStatusError(status);
        tsrkDebug(4, "initializeNotaryInfoWithOCSP", "errcode: %d", err);
        TSRK_RETURN_ERROR(err, "");
    }
    X509_EXTENSION* ext =
        OCSP_BASICRESP_get_ext_count(basic.get()) == 1 ? OCSP_BASICRESP_get_ext(basic.get(), 0) : nullptr;
    if (!ext || objectText(X509_EXTENSION_get_object(ext)) != "OCSP Nonce") TSRK_RETURN_ERROR(ERR_OCSP_NO_NONCE, "");
    const ASN1_OCTET_STRING* keyId = nullptr;
    const X509_NAME* name = nullptr;
    OCSP_resp_get0_id(basic.get(), &keyId, &name);
    if (!name && !keyId) TSRK_RETURN_ERROR(ERR_OCSP_WRONG_RESPID, "");
    // Fill the confirmation.
    char produced[500] = {0};
    err = asn1time2str(pSigDoc, OCSP_resp_get0_produced_at(basic.get()), produced,
                       sizeof produced);
    if (!err) err = setString(&pNotary->timeProduced, produced, -1);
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
    if (!err && notCert) err = addNotaryInfoCert(pSigDoc, pNotary, notCert);
    if (!err) err = tsrkNotInfo_SetOCSPResponse_Value(pNotary, resp);
    if (!err) keepBasicResponse(pNotary, basic.release());
    if (!err && initDigest && notCert) err = storeNotaryDigest(pSigDoc, pNotary);
    if (err) TSRK_RECORD(err, "(err == 0)");
    return err;
}

int storeNotaryDigest(SignedDoc* pSigDoc, NotaryInfo* pNotary) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    unsigned char buf[25];
    int len = sizeof buf;
    TSRK_RETURN_IF_ERR(calculateNotaryInfoDigest(pSigDoc, pNotary, buf, &len));
    return tsrkNotInfo_SetOcspDigest(pNotary, buf, len);
}

}  // namespace tessark
