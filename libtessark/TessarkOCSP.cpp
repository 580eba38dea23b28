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
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkGen.h>

#include "internal/Errors.h"
#include "internal/ObjModel.h"
#include "internal/Owners.h"

using namespace tessark;

// ---------------------------------------------------------------- conversions

int tsrkDecodeOCSPResponseData(OCSP_RESPONSE** ppResp, unsigned char* data, int len) {
    // Null arguments are refused before *ppResp is touched; after that *ppResp is NULL on every
    // failure, so it never keeps a stale pointer.
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NULL_PARAM(ppResp);
    *ppResp = nullptr;
    TSRK_RETURN_IF_NOT(len >= 0, ERR_INVALID_PARAMETER);
    // The BIO reads the caller's bytes in place, so data must stay valid until the decode below
    // returns.
    BioPtr b1(BIO_new_mem_buf(data, len));
    TSRK_RETURN_IF_NOT((b1), ERR_NULL_POINTER);
    *ppResp = d2i_OCSP_RESPONSE_bio(b1.get(), nullptr);
    tsrkDebug(3, "tsrkDecodeOCSPResponseData", "Decoding %d bytes DER data - OCSP_RESPONSE %s", len,
              *ppResp ? "OK" : "ERROR");
    // Whether the parse worked or not, OpenSSL's error queue is emptied here; the outcome reaches
    // the caller only as the return code.
    ERR_clear_error();
    // Bytes that do not parse as an OCSP response give ERR_OCSP_RESP_TYPE.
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
    // A length outside 0..len coming back from decode is treated as nothing decoded; the DER
    // decoder then sees 0 bytes and fails with ERR_OCSP_RESP_TYPE.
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
    // This first call only measures the DER length; the second one writes the bytes.
    int len = i2d_OCSP_RESPONSE(pResp, nullptr);
    TSRK_RETURN_IF_NOT(len > 0, ERR_OCSP_RESP_TYPE);
    // Whatever the buffer held is dropped first, so on a failure the caller gets an empty buffer
    // rather than stale data.
    tsrkMemBuf_free(pMBufOutData);
    // The allocation is larger than the DER so that the terminator written at index len below
    // stays inside it.
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(pMBufOutData, len + 50));
    unsigned char* p = static_cast<unsigned char*>(pMBufOutData->pMem);
    int written = i2d_OCSP_RESPONSE(pResp, &p);
    // A second encoding of a different length would leave nLen wrong, so the buffer is freed and
    // ERR_OCSP_RESP_TYPE returned.
    if (written != len) {
        tsrkMemBuf_free(pMBufOutData);
        TSRK_RETURN_IF_NOT(written == len, ERR_OCSP_RESP_TYPE);
    }
    // nLen counts only the DER bytes, e.g. 1500 for a 1500-byte response in a 1550-byte
    // allocation; the zero after them is not part of the data.
    pMBufOutData->nLen = len;
    static_cast<unsigned char*>(pMBufOutData->pMem)[len] = 0;
    return ERR_OK;
}

int ReadOCSPResponse(OCSP_RESPONSE** newOCSP_RESPONSE, const char* szFileName) {
    TSRK_RETURN_IF_NULL_PARAM(newOCSP_RESPONSE);
    *newOCSP_RESPONSE = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    char name[300];
    if (tsrkConvertFileName(name, sizeof name, szFileName) != ERR_OK) return ERR_FILE_READ;
    BioPtr bin(BIO_new_file(name, "rb"));
    if (!bin) {
        ERR_clear_error();
        TSRK_RECORD(ERR_FILE_READ, "(bin)");
        return ERR_FILE_READ;
    }
    *newOCSP_RESPONSE = d2i_OCSP_RESPONSE_bio(bin.get(), nullptr);
    ERR_clear_error();
    // A file that opens but does not hold a parsable response gives ERR_OCSP_WRONG_VERSION, not
    // the ERR_OCSP_RESP_TYPE of the memory decoders.
    TSRK_RETURN_IF_NOT((*newOCSP_RESPONSE), ERR_OCSP_WRONG_VERSION);
    return ERR_OK;
}

int WriteOCSPResponse(const char* szFileName, OCSP_RESPONSE* resp) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(resp);
    char name[300];
    if (tsrkConvertFileName(name, sizeof name, szFileName) != ERR_OK) return ERR_FILE_WRITE;
    // Mode "wb" truncates an existing file, so a write that fails below can leave it empty or
    // partial.
    BioPtr bout(BIO_new_file(name, "wb"));
    if (!bout) {
        ERR_clear_error();
        TSRK_RECORD(ERR_FILE_WRITE, "(bout)");
        return ERR_FILE_WRITE;
    }
    // A failed write or flush is a failed file, not a success.
    if (i2d_OCSP_RESPONSE_bio(bout.get(), resp) != 1 || BIO_flush(bout.get()) != 1) {
        ERR_clear_error();
        TSRK_SET_ERROR(ERR_FILE_WRITE);
        return ERR_FILE_WRITE;
    }
    return ERR_OK;
}

namespace {

// DER of a response into a new buffer; empty on failure.
std::string responseDer(OCSP_RESPONSE* pResp) {
    int len = i2d_OCSP_RESPONSE(pResp, nullptr);
    if (len <= 0) return std::string();
    std::string der(static_cast<size_t>(len), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&der[0]);
    // A second pass that writes a different count yields an empty result, which callers treat as a
    // failure.
    if (i2d_OCSP_RESPONSE(pResp, &p) != len) return std::string();
    return der;
}

// The opening marker carries its own line feed; the closing one has none, so the text ends without
// a newline.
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
        // Twice the DER length plus 200 bytes: e.g. 300 DER bytes give cap 800, and the 30-byte
        // opening marker puts pos at 30.
        size_t cap = der.size() * 2 + 200;
        char* out = static_cast<char*>(std::calloc(1, cap));
        TSRK_RETURN_IF_BAD_ALLOC(out);
        size_t pos = 0;
        if (bHeaders) {
            std::strcpy(out, kBeginOcsp);
            pos = std::strlen(out);
        }
        // The encoder is told 60 bytes less than what remains, which leaves room for the line
        // feed, the 27-byte closing marker and the terminator; in the example l is 710.
        int l = static_cast<int>(cap - pos - 60);
        encode(reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()),
               reinterpret_cast<unsigned char*>(out + pos), &l);
        // pos is measured again from the text itself; the count the encoder leaves in l is not
        // used.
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
    // A confirmation with no stored response bytes gives ERR_NULL_POINTER.
    const TessarkMemBuf* pMBuf = pNotary->mbufOcspResponse.pMem ? &pNotary->mbufOcspResponse : nullptr;
    TSRK_RETURN_IF_NOT((pMBuf), ERR_NULL_POINTER);
    TessarkMemBuf b64 = {nullptr, 0};
    int err = tsrkEncodeBase64(pMBuf, &b64);
    // The output is emptied even when encoding failed, so its old contents never survive this
    // call.
    tsrkMemBuf_free(pMBufOutData);
    if (!err && bHeaders) err = tsrkMemAppendData(pMBufOutData, kBeginOcsp, -1);
    if (!err) err = tsrkMemAppendData(pMBufOutData, b64.pMem ? b64.pMem : "", b64.nLen);
    // The Base64 text already ends with a line feed.
    if (!err && bHeaders) err = tsrkMemAppendData(pMBufOutData, kEndOcsp, -1);
    tsrkMemBuf_free(&b64);
    // Any failed step frees the output, so the caller gets the whole text or nothing.
    if (err) tsrkMemBuf_free(pMBufOutData);
    return err;
}

// ---------------------------------------------------------------- binding

int handleOCSPCertStatus(int status) {
    // Good maps to 0, revoked and unknown get their own codes, and any other value gives
    // ERR_OCSP_RESP_STATUS.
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

// The responseType of a response's responseBytes: NID, or NID_undef when the
// type is unknown, or -1 when the response has no responseBytes.

// The version field of a basic response's ResponseData (0 when absent).

}  // namespace

int calcNotaryDigest(SignedDoc* pSigDoc, NotaryInfo* pNotary) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    unsigned char buf[25];
    int len = sizeof buf;
    // len enters as the 25-byte room of buf and comes back as the digest's length; a failing
    // digest returns before anything is stored in the confirmation.
    TSRK_RETURN_IF_ERR(calculateNotaryInfoDigest(pSigDoc, pNotary, buf, &len));
    return tsrkNotInfo_SetOcspDigest(pNotary, buf, len);
}
