// OCSP responses: conversions between DER, Base64 and files, and binding a
// response to a signature's confirmation.
#include <tessark/TessarkOCSP.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkGen.h>
#include <tessark/TessarkVerify.h>

#include "internal/Errors.h"
#include "internal/NotaryDecoded.h"
#include "internal/ObjModel.h"
#include "internal/OcspShared.h"
#include "internal/Owners.h"

using namespace tessark;

// ---------------------------------------------------------------- conversions

int tsrkDecodeOCSPResponseData(OCSP_RESPONSE** ppResp, unsigned char* data, int len) {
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

int tsrkDecodeOCSPResponsePEMData(OCSP_RESPONSE** ppResp, unsigned char* data, int len) {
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
    int err = tsrkDecodeOCSPResponseData(ppResp, p1, l1);
    tsrkDebug(3, "tsrkDecodeOCSPResponsePEMData", "Decoding %d bytes PEM data - OSCP_RESPONSE %s", len,
              err ? "ERROR" : "OK");
    return err;
}

int tsrkOcspReadOcspResp(OCSP_RESPONSE** ppResp, TessarkMemBuf* pMBufInData) {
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

int tsrkOcspWriteOcspResp(OCSP_RESPONSE* pResp, TessarkMemBuf* pMBufOutData) {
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

int ReadOCSPResponse(OCSP_RESPONSE** newOCSP_RESPONSE, const char* szFileName) {
    TSRK_RETURN_IF_NULL_PARAM(newOCSP_RESPONSE);
    *newOCSP_RESPONSE = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    BioPtr bin;
    TSRK_RETURN_IF_ERR(tessark::openDerFile(szFileName, false, bin));
    *newOCSP_RESPONSE = d2i_OCSP_RESPONSE_bio(bin.get(), nullptr);
    ERR_clear_error();
    TSRK_RETURN_IF_NOT((*newOCSP_RESPONSE), ERR_OCSP_WRONG_VERSION);
    return ERR_OK;
}

int WriteOCSPResponse(const char* szFileName, OCSP_RESPONSE* resp) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(resp);
    BioPtr bout;
    TSRK_RETURN_IF_ERR(tessark::openDerFile(szFileName, true, bout));
    return tessark::finishDerFile(bout.get(), i2d_OCSP_RESPONSE_bio(bout.get(), resp));
}

namespace tessark {

int openDerFile(const char* szFileName, bool forWrite, BioPtr& bio) {
    const int failCode = forWrite ? ERR_FILE_WRITE : ERR_FILE_READ;
    char name[300];
    if (tsrkConvertFileName(name, sizeof name, szFileName) != ERR_OK) return failCode;
    bio.reset(BIO_new_file(name, forWrite ? "wb" : "rb"));
    if (!bio) {
        ERR_clear_error();
        TSRK_RECORD(failCode, "(bio)");
        return failCode;
    }
    return ERR_OK;
}

int verifyBasicSignedBy(OCSP_BASICRESP* basic, X509* notCert, const char* CApath, X509** caCerts, int failCode) {
    X509_STORE* rawStore = nullptr;
    TSRK_RETURN_IF_ERR(setup_verifyCERT(&rawStore, CApath, caCerts));
    X509StorePtr store(rawStore);
    X509StackPtr signers(sk_X509_new_null());
    TSRK_RETURN_IF_BAD_ALLOC(signers);
    if (!X509_add_cert(signers.get(), notCert, X509_ADD_FLAG_UP_REF)) {
        TSRK_SET_ERROR(ERR_BAD_ALLOC);
        return ERR_BAD_ALLOC;
    }
    // Only the given responder certificate may have signed the response:
    // certificates the response carries itself are not considered.
    int rc = OCSP_basic_verify(basic, signers.get(), store.get(), OCSP_TRUSTOTHER | OCSP_NOINTERN);
    ERR_clear_error();
    TSRK_RETURN_IF_NOT(rc == 1, failCode);
    return ERR_OK;
}

int finishDerFile(BIO* bio, int encoded) {
    // A failed write or flush is a failed file, not a success.
    if (encoded != 1 || BIO_flush(bio) != 1) {
        ERR_clear_error();
        TSRK_SET_ERROR(ERR_FILE_WRITE);
        return ERR_FILE_WRITE;
    }
    return ERR_OK;
}

}  // namespace tessark

namespace {

// DER of a response into a new buffer; empty on failure.
std::string responseDer(OCSP_RESPONSE* pResp) {
    int len = i2d_OCSP_RESPONSE(pResp, nullptr);
    if (len <= 0) return std::string();
    std::string der(static_cast<size_t>(len), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&der[0]);
    if (i2d_OCSP_RESPONSE(pResp, &p) != len) return std::string();
    return der;
}

const char* kBeginOcsp = "-----BEGIN OCSP RESPONSE-----\n";
const char* kEndOcsp = "-----END OCSP RESPONSE-----";

}  // namespace

int getOcspPEM(OCSP_RESPONSE* pResp, int bHeaders, char** buf) {
    TSRK_RETURN_IF_NULL_PARAM(buf);
    TSRK_RETURN_IF_NULL_PARAM(pResp);
    *buf = nullptr;
    try {
        std::string der = responseDer(pResp);
        TSRK_RETURN_IF_NOT(!der.empty(), ERR_OCSP_RESP_TYPE);
        size_t cap = der.size() * 2 + 200;
        char* out = static_cast<char*>(std::calloc(1, cap));
        TSRK_RETURN_IF_BAD_ALLOC(out);
        size_t pos = 0;
        if (bHeaders) {
            std::strcpy(out, kBeginOcsp);
            pos = std::strlen(out);
        }
        int l = static_cast<int>(cap - pos - 60);
        encode(reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()),
               reinterpret_cast<unsigned char*>(out + pos), &l);
        pos = std::strlen(out);
        if (bHeaders) {
            std::strcat(out + pos, "\n");
            std::strcat(out + pos, kEndOcsp);
        }
        *buf = out;
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkGetOcspBase64(NotaryInfo* pNotary, int bHeaders, TessarkMemBuf* pMBufOutData) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pMBufOutData);
    const TessarkMemBuf* pMBuf = pNotary->mbufOcspResponse.pMem ? &pNotary->mbufOcspResponse : nullptr;
    TSRK_RETURN_IF_NOT((pMBuf), ERR_NULL_POINTER);
    TessarkMemBuf b64 = {nullptr, 0};
    int err = tsrkEncodeBase64(pMBuf, &b64);
    tsrkMemBuf_free(pMBufOutData);
    if (!err && bHeaders) err = tsrkMemAppendData(pMBufOutData, kBeginOcsp, -1);
    if (!err) err = tsrkMemAppendData(pMBufOutData, b64.pMem ? b64.pMem : "", b64.nLen);
    // The Base64 text already ends with a line feed.
    if (!err && bHeaders) err = tsrkMemAppendData(pMBufOutData, kEndOcsp, -1);
    tsrkMemBuf_free(&b64);
    if (err) tsrkMemBuf_free(pMBufOutData);
    return err;
}

// ---------------------------------------------------------------- binding

int handleOCSPCertStatus(int status) {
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

// Reads one DER header at p (at most `avail` bytes). False on a malformed
// header.
bool derHeader(const unsigned char*& p, long avail, long& len, int& tag, int& xclass, bool& constructed) {
    if (avail <= 0) return false;
    int r = ASN1_get_object(&p, &len, &tag, &xclass, avail);
    if (r & 0x80) return false;
    constructed = (r & V_ASN1_CONSTRUCTED) != 0;
    return true;
}

// The responseType of a response's responseBytes: NID, or NID_undef when the
// type is unknown, or -1 when the response has no responseBytes.
int responseBytesType(OCSP_RESPONSE* resp) {
    std::string der = responseDer(resp);
    if (der.empty()) return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    long len;
    int tag, xclass;
    bool cons;
    // OCSPResponse ::= SEQUENCE { responseStatus, responseBytes [0] EXPLICIT OPTIONAL }
    if (!derHeader(p, end - p, len, tag, xclass, cons) || tag != V_ASN1_SEQUENCE) return -1;
    if (!derHeader(p, end - p, len, tag, xclass, cons) || tag != V_ASN1_ENUMERATED) return -1;
    p += len;
    if (p >= end) return -1;
    if (!derHeader(p, end - p, len, tag, xclass, cons) || xclass != V_ASN1_CONTEXT_SPECIFIC || tag != 0) return -1;
    if (!derHeader(p, end - p, len, tag, xclass, cons) || tag != V_ASN1_SEQUENCE) return -1;
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, end - p);
    if (!obj) return NID_undef;
    int nid = OBJ_obj2nid(obj);
    ASN1_OBJECT_free(obj);
    return nid;
}

// The version field of a basic response's ResponseData (0 when absent).
long basicResponseVersion(OCSP_BASICRESP* bs) {
    int n = i2d_OCSP_BASICRESP(bs, nullptr);
    if (n <= 0) return -1;
    std::string der(static_cast<size_t>(n), '\0');
    unsigned char* w = reinterpret_cast<unsigned char*>(&der[0]);
    if (i2d_OCSP_BASICRESP(bs, &w) != n) return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    long len;
    int tag, xclass;
    bool cons;
    // BasicOCSPResponse ::= SEQUENCE { tbsResponseData SEQUENCE { version [0] EXPLICIT DEFAULT v1, ... } ... }
    if (!derHeader(p, end - p, len, tag, xclass, cons) || tag != V_ASN1_SEQUENCE) return -1;
    if (!derHeader(p, end - p, len, tag, xclass, cons) || tag != V_ASN1_SEQUENCE) return -1;
    const unsigned char* q = p;
    if (!derHeader(q, end - q, len, tag, xclass, cons)) return -1;
    if (xclass != V_ASN1_CONTEXT_SPECIFIC || tag != 0) return 0;
    ASN1_INTEGER* v = d2i_ASN1_INTEGER(nullptr, &q, len);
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

int initializeNotaryInfoWithOCSP(SignedDoc* pSigDoc, NotaryInfo* pNotary, OCSP_RESPONSE* resp, X509* notCert,
                                 int initDigest) {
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
    if (err) {
        TSRK_SET_ERROR(err);
        return err;
    }
    int type = responseBytesType(resp);
    if (type == -1) {
        TSRK_RECORD(ERR_NULL_PARAM, "((resp->responseBytes))");
        return ERR_NULL_PARAM;
    }
    TSRK_RETURN_IF_NOT(type == NID_id_pkix_OCSP_basic, ERR_OCSP_RESP_TYPE);
    OcspBasicRespPtr basic(OCSP_response_get1_basic(resp));
    ERR_clear_error();
    TSRK_RETURN_IF_NOT((basic), ERR_OCSP_NO_BASIC_RESP);
    TSRK_RETURN_IF_NOT(basicResponseVersion(basic.get()) == 0, ERR_OCSP_WRONG_VERSION);
    TSRK_RETURN_IF_NOT(OCSP_resp_count(basic.get()) == 1, ERR_OCSP_ONE_RESPONSE);
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), 0);
    if (!single) {
        TSRK_RECORD(ERR_NULL_POINTER, "((single))");
        return ERR_NULL_POINTER;
    }
    const OCSP_CERTID* cid = OCSP_SINGLERESP_get0_id(single);
    if (!cid) {
        TSRK_RECORD(ERR_NULL_POINTER, "((cid))");
        return ERR_NULL_POINTER;
    }
    int status = OCSP_single_get0_status(single, nullptr, nullptr, nullptr, nullptr);
    tsrkDebug(4, "initializeNotaryInfoWithOCSP", "CertStatus-type: %d", status);
    if (status != V_OCSP_CERTSTATUS_GOOD) {
        err = handleOCSPCertStatus(status);
        tsrkDebug(4, "initializeNotaryInfoWithOCSP", "errcode: %d", err);
        TSRK_SET_ERROR(err);
        return err;
    }
    X509_EXTENSION* ext =
        OCSP_BASICRESP_get_ext_count(basic.get()) == 1 ? OCSP_BASICRESP_get_ext(basic.get(), 0) : nullptr;
    if (!ext || objectText(X509_EXTENSION_get_object(ext)) != "OCSP Nonce") {
        TSRK_SET_ERROR(ERR_OCSP_NO_NONCE);
        return ERR_OCSP_NO_NONCE;
    }
    const ASN1_OCTET_STRING* keyId = nullptr;
    const X509_NAME* name = nullptr;
    OCSP_resp_get0_id(basic.get(), &keyId, &name);
    if (!name && !keyId) {
        TSRK_SET_ERROR(ERR_OCSP_WRONG_RESPID);
        return ERR_OCSP_WRONG_RESPID;
    }
    // Fill the confirmation.
    char produced[500] = {0};
    err = asn1time2str(pSigDoc, OCSP_resp_get0_produced_at(basic.get()), produced,
                       sizeof produced);
    if (!err) err = setString(&pNotary->timeProduced, produced, -1);
    if (!err && name) {
        TessarkMemBuf dn = {nullptr, 0};
        err = tsrkCertGetDNFromName(const_cast<X509_NAME*>(name), &dn);
        if (!err) err = tsrkMemAssignData(&pNotary->mbufRespId, dn.pMem ? dn.pMem : "", dn.nLen);
        tsrkMemBuf_free(&dn);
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
    if (!err) tessark::keepBasicResponse(pNotary, basic.release());
    if (!err && initDigest && notCert) err = calcNotaryDigest(pSigDoc, pNotary);
    if (err) TSRK_RECORD(err, "(err == 0)");
    return err;
}

int calcNotaryDigest(SignedDoc* pSigDoc, NotaryInfo* pNotary) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    unsigned char buf[25];
    int len = sizeof buf;
    TSRK_RETURN_IF_ERR(calculateNotaryInfoDigest(pSigDoc, pNotary, buf, &len));
    return tsrkNotInfo_SetOcspDigest(pNotary, buf, len);
}
