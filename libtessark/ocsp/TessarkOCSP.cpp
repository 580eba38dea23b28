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

#include "internal/CertHandOver.h"
#include "internal/Der.h"
#include "internal/FileName.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "model/Notary.h"
#include "model/ObjModel.h"
#include "ocsp/OcspShared.h"

using namespace tessark;

// ---------------------------------------------------------------- conversions

int tsrkDecodeOCSPResponseData(OCSP_RESPONSE** ppResp, unsigned char* data, int len) {
    return tessark::decodeResponseDer(ppResp, data, len);
}

int tsrkDecodeOCSPResponsePEMData(OCSP_RESPONSE** ppResp, unsigned char* data, int len) {
    return tessark::decodeResponsePem(ppResp, data, len);
}

int tsrkOcspReadOcspResp(OCSP_RESPONSE** ppResp, TessarkMemBuf* pMBufInData) {
    return tessark::readResponse(ppResp, pMBufInData);
}

int tsrkOcspWriteOcspResp(OCSP_RESPONSE* pResp, TessarkMemBuf* pMBufOutData) {
    return tessark::writeResponse(pResp, pMBufOutData);
}





// Reads a DER-encoded response from a file; the output is cleared before the file name is checked,
// so a null name still leaves it null.
int ReadOCSPResponse(OCSP_RESPONSE** newOCSP_RESPONSE, const char* szFileName) {
    TSRK_RETURN_IF_NULL_PARAM(newOCSP_RESPONSE);
    *newOCSP_RESPONSE = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    BioPtr bin;
    TSRK_RETURN_IF_ERR(tessark::openDerFile(szFileName, false, bin));
    *newOCSP_RESPONSE = d2i_OCSP_RESPONSE_bio(bin.get(), nullptr);
    // The queue is cleared on both paths, so the returned code is the only report of a bad file.
    ERR_clear_error();
    // Content that does not decode as an OCSP response is reported as ERR_OCSP_WRONG_VERSION, not
    // as a read error.
    TSRK_RETURN_IF_NOT((*newOCSP_RESPONSE), ERR_OCSP_WRONG_VERSION);
    return ERR_OK;
}

int WriteOCSPResponse(const char* szFileName, OCSP_RESPONSE* resp) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(resp);
    BioPtr bout;
    TSRK_RETURN_IF_ERR(tessark::openDerFile(szFileName, true, bout));
    // i2d_OCSP_RESPONSE_bio gives 1 on success; finishDerFile turns a failed encoding or a failed
    // flush into ERR_FILE_WRITE.
    return tessark::finishDerFile(bout.get(), i2d_OCSP_RESPONSE_bio(bout.get(), resp));
}

namespace tessark {

// Opens the file in binary mode; the failure code follows the direction, ERR_FILE_WRITE for
// writing and ERR_FILE_READ for reading.
int openDerFile(const char* szFileName, bool forWrite, BioPtr& bio) {
    const int failCode = forWrite ? ERR_FILE_WRITE : ERR_FILE_READ;
    bio = openFileBio(szFileName, forWrite ? "wb" : "rb");
    if (!bio) {
        ERR_clear_error();
        TSRK_RETURN_ERROR(failCode, "(bio)");
    }
    return ERR_OK;
}


int finishDerFile(BIO* bio, int encoded) {
    // A failed write or flush is a failed file, not a success.
    if (encoded != 1 || BIO_flush(bio) != 1) {
        ERR_clear_error();
        TSRK_RETURN_ERROR(ERR_FILE_WRITE, "");
    }
    return ERR_OK;
}

}  // namespace tessark

namespace {

// The begin marker carries its own line feed so the Base64 starts on a new line; the end marker
// has none.
const char* kBeginOcsp = "-----BEGIN OCSP RESPONSE-----\n";
const char* kEndOcsp = "-----END OCSP RESPONSE-----";

}  // namespace

// Returns Base64 text, optionally between PEM markers, in a buffer from calloc that the caller
// then owns; *buf stays null on any failure.
int getOcspPEM(OCSP_RESPONSE* pResp, int bHeaders, char** buf) {
    TSRK_RETURN_IF_NULL_PARAM(buf);
    TSRK_RETURN_IF_NULL_PARAM(pResp);
    *buf = nullptr;
    try {
        std::string der = derOf(pResp, i2d_OCSP_RESPONSE);
        // An empty encoding means the response could not be serialised.
        TSRK_RETURN_IF_NOT(!der.empty(), ERR_OCSP_RESP_TYPE);
        // Example: 1000 DER bytes give cap 2200, and their Base64 alone is 1336 characters, which
        // leaves room for the 30-byte header, the footer and the encoder's line feeds.
        size_t cap = der.size() * 2 + 200;
        // calloc zero-fills, so the text stays terminated wherever the encoder stops and strlen
        // can find its end.
        char* out = static_cast<char*>(std::calloc(1, cap));
        TSRK_RETURN_IF_BAD_ALLOC(out);
        size_t pos = 0;
        if (bHeaders) {
            std::strcpy(out, kBeginOcsp);
            pos = std::strlen(out);
        }
        // The last 60 bytes are held back from the encoder for the line feed, the 27-character end
        // marker and the terminator.
        int l = static_cast<int>(cap - pos - 60);
        encode(reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()),
               reinterpret_cast<unsigned char*>(out + pos), &l);
        // The end is found from the zero fill rather than from l.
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

// Encodes the response bytes stored in the notary; the output buffer is emptied first and emptied
// again on any failure, so it never keeps partial text.
int tsrkGetOcspBase64(NotaryInfo* pNotary, int bHeaders, TessarkMemBuf* pMBufOutData) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pMBufOutData);
    // A notary with no stored response gives ERR_NULL_POINTER.
    const TessarkMemBuf* pMBuf = pNotary->mbufOcspResponse.pMem ? &pNotary->mbufOcspResponse : nullptr;
    TSRK_RETURN_IF_NOT((pMBuf), ERR_NULL_POINTER);
    MemBuf b64;
    int err = tsrkEncodeBase64(pMBuf, b64.get());
    // This runs even when encoding failed, so the caller's old content is dropped in that case
    // too.
    tsrkMemBuf_free(pMBufOutData);
    if (!err && bHeaders) err = tsrkMemAppendData(pMBufOutData, kBeginOcsp, -1);
    // A null Base64 buffer is appended as an empty string.
    if (!err) err = tsrkMemAppendData(pMBufOutData, b64->pMem ? b64->pMem : "", b64->nLen);
    // The Base64 text already ends with a line feed.
    if (!err && bHeaders) err = tsrkMemAppendData(pMBufOutData, kEndOcsp, -1);
    if (err) tsrkMemBuf_free(pMBufOutData);
    return err;
}

// ---------------------------------------------------------------- binding

int handleOCSPCertStatus(int status) { return tessark::certStatusError(status); }

int initializeNotaryInfoWithOCSP(SignedDoc* pSigDoc, NotaryInfo* pNotary, OCSP_RESPONSE* resp, X509* notCert,
                                 int initDigest) {
    return tessark::bindResponse(pSigDoc, pNotary, resp, notCert, initDigest);
}

int calcNotaryDigest(SignedDoc* pSigDoc, NotaryInfo* pNotary) { return tessark::storeNotaryDigest(pSigDoc, pNotary); }

// ---------------------------------------------------------------- confirmation from files

int NotaryInfo_new_file(NotaryInfo** newNotaryInfo, SignedDoc* pSigDoc, SignatureInfo* pSigInfo,
                        const char* ocspRespFile, const char* notaryCertFile) {
    // All five pointers are checked before anything is read or allocated.
    TSRK_RETURN_IF_NULL_PARAM(newNotaryInfo);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(ocspRespFile);
    TSRK_RETURN_IF_NULL_PARAM(notaryCertFile);
    OCSP_RESPONSE* r = nullptr;
    int err = ReadOCSPResponse(&r, ocspRespFile);
    // Owned from here, so every return below frees the response.
    OcspResponsePtr resp(r);
    if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
    X509* c = nullptr;
    err = ReadCertificate(&c, notaryCertFile);
    X509Ptr cert(c);
    if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
    NotaryInfo* pNotary = nullptr;
    err = NotaryInfo_new(&pNotary, pSigDoc, pSigInfo);
    if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
    *newNotaryInfo = pNotary;
    // The responder certificate before binding, which recordTookCert compares with the one after
    // binding to decide who frees cert.
    X509* held = tsrkSigInfo_GetOCSPRespondersCert(pSigInfo);
    // initDigest is set to 1.
    err = initializeNotaryInfoWithOCSP(pSigDoc, pNotary, resp.get(), cert.get(), 1);
    // The signature keeps the certificate only when it had no responder
    // certificate before; otherwise it is still ours to free.
    if (tessark::recordTookCert(held, tsrkSigInfo_GetOCSPRespondersCert(pSigInfo), cert.get())) (void)cert.release();
    if (err) {
        // A confirmation without a usable response is not left behind.
        NotaryInfo_delete(pSigInfo);
        *newNotaryInfo = nullptr;
        TSRK_RETURN_ERROR(err, "(err == 0)");
    }
    return ERR_OK;
}
