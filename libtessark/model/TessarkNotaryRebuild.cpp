// The basic response of a version 1.0 confirmation, rebuilt from the
// confirmation's fields and the responder certificate: such containers
// store no response, and their confirmation digest is taken over this one.
#include <tessark/TessarkObj.h>

#include <cstring>
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>

#include "internal/Der.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "model/Notary.h"

namespace tessark {

namespace {

// ---- a minimal DER writer for rebuilding a basic response

std::string derLength(size_t n) {
    // Lengths below 0x80 take one byte (short form); a longer one gives 0x80 plus the count of
    // length bytes, then the bytes from most significant down. For example 300 (0x012C) gives 82
    // 01 2C.
    std::string out;
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
        return out;
    }
    std::string bytes;
    while (n) {
        // Each lowest byte goes to the front, so the bytes end most significant first with no
        // leading zero byte.
        bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
        n >>= 8;
    }
    out.push_back(static_cast<char>(0x80 | bytes.size()));
    return out + bytes;
}

std::string tlv(unsigned char tag, const std::string& content) {
    // One DER element: tag byte, length and content. The tag is taken as given, so a constructed
    // or context tag (0x30, 0xA1) must already carry its bits.
    return std::string(1, static_cast<char>(tag)) + derLength(content.size()) + content;
}

std::string bytesOf(const TessarkMemBuf& b) {
    // A buffer with no memory or a length of zero or less gives no bytes. Callers treat the empty
    // result as missing.
    if (!b.pMem || b.nLen <= 0) return std::string();
    return std::string(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen));
}

// A GeneralizedTime from a container time text; empty on failure.
std::string generalizedTime(const SignedDoc* pSigDoc, const char* text) {
    Owner<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free> t(ASN1_GENERALIZEDTIME_new());
    // The text is read by str2asn1time in the format `pSigDoc` selects. A null text, a failed
    // allocation or a text that does not read all give the empty string that callers check for.
    if (!t || !text || str2asn1time(pSigDoc, text, t.get()) != ERR_OK) return std::string();
    return derOf(t.get(), [](ASN1_GENERALIZEDTIME* a, unsigned char** pp) { return i2d_ASN1_GENERALIZEDTIME(a, pp); });
}

std::string algorithmDer(X509_ALGOR* a) {
    // Takes ownership of `a`: it is freed when this returns, whether or not it could be encoded,
    // so callers pass a freshly made algorithm straight in.
    Owner<X509_ALGOR, X509_ALGOR_free> hold(a);
    return derOf(a, [](X509_ALGOR* x, unsigned char** pp) { return i2d_X509_ALGOR(x, pp); });
}

}  // namespace

X509_ALGOR* certIdAlgorithm(const EVP_MD* type) {
    // The digest's own object with NULL parameters, the form a CertID's hashAlgorithm takes. A
    // null `type` or a failed allocation or set records ERR_NULL_POINTER and gives null.
    X509_ALGOR* a = type ? X509_ALGOR_new() : nullptr;
    if (!a || X509_ALGOR_set0(a, OBJ_nid2obj(EVP_MD_type(type)), V_ASN1_NULL, nullptr) != 1) {
        X509_ALGOR_free(a);
        TSRK_SET_ERROR(ERR_NULL_POINTER);
        return nullptr;
    }
    return a;
}

X509_ALGOR* signatureAlgorithm(const EVP_MD* type) {
    int nid = NID_undef;
    // Looks up the signature algorithm that pairs this digest with RSA, for example SHA-1 with
    // rsaEncryption gives sha1WithRSAEncryption. With no such pair the NID stays undefined, and
    // that is reported below as ERR_NULL_POINTER.
    if (type && !OBJ_find_sigid_by_algs(&nid, EVP_MD_type(type), NID_rsaEncryption)) nid = NID_undef;
    X509_ALGOR* a = nid != NID_undef ? X509_ALGOR_new() : nullptr;
    if (!a || X509_ALGOR_set0(a, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) != 1) {
        X509_ALGOR_free(a);
        TSRK_SET_ERROR(ERR_NULL_POINTER);
        return nullptr;
    }
    return a;
}

int rebuildBasicResponse(const SignedDoc* pSigDoc, NotaryInfo* pNotInfo, X509* notCert, OCSP_BASICRESP** pBasResp) {
    TSRK_RETURN_IF_NULL_PARAM(pNotInfo);
    TSRK_RETURN_IF_NULL_PARAM(notCert);
    TSRK_RETURN_IF_NULL_PARAM(pBasResp);
    *pBasResp = nullptr;
    try {
        // producedAt
        std::string produced = generalizedTime(pSigDoc, pNotInfo->timeProduced);
        // producedAt is encoded once and used twice: in ResponseData, and as thisUpdate when the
        // confirmation has none.
        TSRK_RETURN_IF_NOT(!produced.empty(), ERR_TIMESTAMP_DECODE);
        // responder id
        TSRK_RETURN_IF_NOT(pNotInfo->nRespIdType == RESPID_NAME_TYPE || pNotInfo->nRespIdType == RESPID_KEY_TYPE,
                           ERR_NULL_POINTER);
        std::string respId;
        // By name, the responder id is the responder certificate's subject, not the stored id
        // bytes, under [1] EXPLICIT. By key, the stored bytes are wrapped in an OCTET STRING under
        // [2] EXPLICIT.
        if (std::strcmp(tsrkNotInfo_GetResponderId_Type(pNotInfo), "NAME") == 0) {
            std::string name = derOf(X509_get_subject_name(notCert),
                                     [](X509_NAME* n, unsigned char** pp) { return i2d_X509_NAME(n, pp); });
            TSRK_RETURN_IF_NOT(!name.empty(), ERR_NULL_POINTER);
            respId = tlv(0xA1, name);
        } else {
            std::string key = bytesOf(pNotInfo->mbufRespId);
            TSRK_RETURN_IF_NOT(!key.empty(), ERR_NULL_POINTER);
            respId = tlv(0xA2, tlv(0x04, key));
        }
        // the single response
        const SignatureInfo* pSigInfo = tsrkGetSignatureForNotary(pSigDoc, pNotInfo);
        TSRK_RETURN_IF_NOT((pSigInfo), ERR_NULL_POINTER);
        // Cast away const only because the signature getters take a non-const pointer.
        SignatureInfo* sig = const_cast<SignatureInfo*>(pSigInfo);
        std::string serialText;
        CertID* pCertID = tsrkSigInfo_GetCertIDOfType(sig, CERT_TYPE_RESPONDER);
        // The serial comes as decimal text, from the responder CertID when it has one, otherwise
        // from the responder certificate. If neither is there, the call fails with
        // ERR_NULL_POINTER.
        if (pCertID && pCertID->szIssuerSerial) {
            serialText = pCertID->szIssuerSerial;
        } else {
            X509* rc = tsrkSigInfo_GetOCSPRespondersCert(sig);
            char buf[100] = {0};
            if (rc && ReadCertSerialNumber(buf, sizeof buf, rc) == ERR_OK) serialText = buf;
        }
        TSRK_RETURN_IF_NOT(!serialText.empty(), ERR_NULL_POINTER);
        BIGNUM* bnRaw = nullptr;
        // BN_dec2bn returns the number of digits it parsed, so 0 means the text was not a decimal
        // number.
        TSRK_RETURN_IF_NOT(BN_dec2bn(&bnRaw, serialText.c_str()) > 0, ERR_NULL_POINTER);
        BignumPtr bn(bnRaw);
        Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
        std::string serialDer =
            derOf(serial.get(), [](ASN1_INTEGER* a, unsigned char** pp) { return i2d_ASN1_INTEGER(a, pp); });
        TSRK_RETURN_IF_NOT(!serialDer.empty(), ERR_NULL_POINTER);
        MemBuf nameHash, keyHash, nonce, sigBits, thisUpd, nextUpd;
        int err = tsrkNotInfo_GetIssuerNameHash(pNotInfo, nameHash.get());
        if (!err) err = tsrkNotInfo_GetIssuerKeyHash(pNotInfo, keyHash.get());
        if (!err) err = tsrkNotInfo_GetThisUpdate(pNotInfo, thisUpd.get());
        if (!err) err = tsrkNotInfo_GetNextUpdate(pNotInfo, nextUpd.get());
        // The nonce is read only when every earlier field was read. Its failure is kept apart from
        // `err`, so it surfaces as ERR_OCSP_NO_NONCE after the time checks rather than at the
        // return below.
        int nonceErr = err ? err : tsrkNotInfo_GetOcspRealDigest(pNotInfo, nonce.get());
        if (!err) err = tsrkNotInfo_GetOcspSignatureValue(pNotInfo, sigBits.get());
        std::string nh = nameHash.bytes(), kh = keyHash.bytes(), nn = nonce.bytes(), sb = sigBits.bytes();
        std::string tu = thisUpd->pMem ? std::string(thisUpd.text()) : std::string();
        std::string nu = nextUpd->pMem ? std::string(nextUpd.text()) : std::string();
        if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
        // CertID ::= SEQUENCE { hashAlgorithm (SHA-1), issuerNameHash, issuerKeyHash, serialNumber
        // }.
        std::string certId = tlv(0x30, algorithmDer(certIdAlgorithm(EVP_sha1())) + tlv(0x04, nh) + tlv(0x04, kh) +
                                            serialDer);
        // certStatus good: [0] IMPLICIT NULL, tag 0x80 with length 0. Only a good status can be
        // rebuilt, matching what bindResponse accepts.
        std::string single = certId + std::string("\x80\x00", 2);
        std::string tuDer = tu.empty() ? produced : generalizedTime(nullptr, tu.c_str());
        TSRK_RETURN_IF_NOT(!tuDer.empty(), ERR_TIMESTAMP_DECODE);
        single += tuDer;
        // nextUpdate is optional and goes under [0] EXPLICIT only when the confirmation has one.
        if (!nu.empty()) {
            std::string nuDer = generalizedTime(nullptr, nu.c_str());
            TSRK_RETURN_IF_NOT(!nuDer.empty(), ERR_TIMESTAMP_DECODE);
            single += tlv(0xA0, nuDer);
        }
        // the nonce extension (value wrapped in an OCTET STRING)
        if (nonceErr || nn.empty()) TSRK_RETURN_ERROR(ERR_OCSP_NO_NONCE, "");
        std::string nonceOid("\x06\x09\x2B\x06\x01\x05\x05\x07\x30\x01\x02", 11);
        // Extension ::= SEQUENCE { extnID, extnValue }. The extnValue OCTET STRING holds the nonce
        // as its own OCTET STRING.
        std::string ext = tlv(0x30, nonceOid + tlv(0x04, tlv(0x04, nn)));
        // ResponseData has no version field, so it is the default v1. It holds responderID,
        // producedAt, responses (a SEQUENCE OF one SingleResponse) and responseExtensions under
        // [1] EXPLICIT.
        std::string respData = tlv(0x30, respId + produced + tlv(0x30, tlv(0x30, single)) + tlv(0xA1, tlv(0x30, ext)));
        std::string sigAlg = algorithmDer(signatureAlgorithm(EVP_sha1()));
        TSRK_RETURN_IF_NOT(!sigAlg.empty(), ERR_NULL_POINTER);
        // The BasicOCSPResponse carries no certificates. The signature is a BIT STRING whose first
        // content byte 0 says no bits are unused.
        std::string whole = tlv(0x30, respData + sigAlg + tlv(0x03, std::string(1, '\0') + sb));
        const unsigned char* p = reinterpret_cast<const unsigned char*>(whole.data());
        *pBasResp = d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(whole.size()));
        // Parsing checks the built bytes. Its errors are cleared from OpenSSL's queue, and a
        // failure is reported only as ERR_NULL_POINTER.
        ERR_clear_error();
        TSRK_RETURN_IF_NOT((*pBasResp), ERR_NULL_POINTER);
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

}  // namespace tessark
