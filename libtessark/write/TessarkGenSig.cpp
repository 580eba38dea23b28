// The Signature element of a container: the canonical SignedInfo and
// SignedProperties texts, the key information, the qualifying properties and
// the unsigned properties that carry an OCSP confirmation.
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkGen.h>

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/XmlMessages.h"
#include "model/ObjModel.h"

namespace {

using tessark::isVersion;

// Casts a C string to libxml's unsigned-char string type so that literals can be passed to the
// tree API without repeating the cast.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// True for any version string other than 1.0, 1.1 or 1.2, so 1.3 and any later or unknown version
// all take the XAdES branches below.
bool isV13(const SignedDoc* pSigDoc) {
    return !isVersion(pSigDoc, "1.0") && !isVersion(pSigDoc, "1.1") && !isVersion(pSigDoc, "1.2");
}

// Base64 of bytes in one of the two container forms: lines of 64 characters
// separated by line feeds, with (`finalLf`) or without a final line feed.
std::string base64Of(const void* data, long len, bool finalLf) {
    // Null data or a non-positive length gives an empty string, not an error, so callers write an
    // empty element for a missing digest.
    if (!data || len <= 0) return std::string();
    TessarkMemBuf src = {const_cast<void*>(data), len};
    tessark::MemBuf b64;
    std::string out;
    // If the encoder fails, out stays empty, so an empty result means either no input or a failed
    // encode.
    if (tsrkEncodeBase64(&src, b64.get()) == ERR_OK && b64->pMem)
        out.assign(static_cast<const char*>(b64->pMem), static_cast<size_t>(b64->nLen));
    // Only a single trailing line feed is dropped; the line feeds between 64-character lines stay,
    // so a long value is still multi-line.
    if (!finalLf && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A tree node whose text is given by the format: references in it are
// resolved by the tree builder.
xmlNodePtr child(xmlNodePtr parent, const char* name, const char* text = nullptr) {
    // A null text creates an empty element. Otherwise xmlNewChild treats the text as content that
    // may hold entity references, which is why valueChild escapes it first when literal text is
    // wanted.
    return xmlNewChild(parent, nullptr, X(name), text ? X(text) : nullptr);
}

// These whitespace text nodes survive canonicalization, so the exact order of lf calls decides the
// bytes that are later digested and signed.
void lf(xmlNodePtr parent) { xmlAddChild(parent, xmlNewText(X("\n"))); }

// A child whose text is a value taken as literal text when `escape` is set.
xmlNodePtr valueChild(xmlNodePtr parent, const char* name, const char* value, bool escape) {
    // Without escaping, the value is passed as is, so any '&' in it is read by xmlNewChild as the
    // start of a reference rather than kept as a literal character.
    if (!escape) return child(parent, name, value ? value : "");
    char* escaped = nullptr;
    // If escaping fails, no element is created and null is returned; the callers below ignore that
    // return, so the element is simply absent.
    if (escapeXMLSymbols(value ? value : "", -1, &escaped) != ERR_OK) return nullptr;
    // Owns the malloc'd escaped copy, so it is freed after xmlNewChild has copied the text into
    // the node.
    tessark::MallocPtr owner(escaped);
    return child(parent, name, escaped);
}

// The inclusive C14N 1.0 form of a document, cut from "<NAME" to the end of
// the first "</NAME>".
char* canonicalPart(xmlDocPtr doc, const char* name) {
    xmlChar* raw = nullptr;
    // Serializes the whole document with inclusive C14N 1.0: no node subset, no inclusive
    // namespace list and no comments. n is the byte length, or negative on failure.
    int n = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 0, &raw);
    tessark::XmlCharPtr canon(raw);
    if (n < 0 || !canon) return nullptr;
    const std::string text(reinterpret_cast<const char*>(canon.get()), static_cast<size_t>(n));
    // For the name "SignedInfo", open is "<SignedInfo" and close is "</SignedInfo>". The result
    // runs from the first open marker to just past the first close marker after it.
    const std::string open = std::string("<") + name, close = std::string("</") + name + ">";
    size_t from = text.find(open);
    size_t to = from == std::string::npos ? std::string::npos : text.find(close, from);
    // If either marker is missing, the result is null, and the public wrappers then return null
    // too.
    if (to == std::string::npos) return nullptr;
    to += close.size();
    // The caller receives a malloc'd, NUL-terminated copy and must release it with free, as the
    // MallocPtr owners in signatureElement do.
    char* out = static_cast<char*>(std::malloc(to - from + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.data() + from, to - from);
    out[to - from] = 0;
    return out;
}

// Linear search for an exact id match that returns the first hit. Null entries are skipped, and a
// null container, a null id or no match gives null.
const DataFile* dataFileOf(const SignedDoc* pSigDoc, const char* id) {
    if (!pSigDoc || !id) return nullptr;
    for (int i = 0; i < pSigDoc->nDataFiles; i++) {
        const DataFile* pDf = pSigDoc->pDataFiles ? pSigDoc->pDataFiles[i] : nullptr;
        if (pDf && pDf->szId && std::strcmp(pDf->szId, id) == 0) return pDf;
    }
    return nullptr;
}

// Used only for version 1.0 references: adds the enveloped-signature transform, followed by a line
// feed inside the reference.
void addEnvelopedTransform(xmlNodePtr ref) {
    xmlNodePtr transforms = child(ref, "Transforms");
    xmlNodePtr t = child(transforms, "Transform");
    xmlNewProp(t, X("Algorithm"), X(TSRK_TRANSFORM_ENVELOPED));
    lf(ref);
}

// Adds the SHA-1 DigestMethod with a line feed as its content and another line feed after it;
// every reference and the certificate digest use it.
void addDigestMethod(xmlNodePtr parent) {
    xmlNodePtr m = child(parent, "DigestMethod", "\n");
    xmlNewProp(m, X("Algorithm"), X(TSRK_DIGEST_METHOD_SHA1));
    lf(parent);
}

// Builds SignedInfo as a libxml tree and returns its canonical text. Version 1.0 adds enveloped
// transforms and a second MIME reference per document. Versions 1.1 and 1.2 add a detached
// transform for detached data files. Versions 1.2 and 1.3 give the properties reference a Type.
char* signedInfoText(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo) {
    tessark::XmlMessagesToLog messages;
    const bool v10 = isVersion(pSigDoc, "1.0");
    const bool v11or12 = isVersion(pSigDoc, "1.1") || isVersion(pSigDoc, "1.2");
    tessark::XmlDocPtr doc(xmlNewDoc(X("1.0")));
    if (!doc) return nullptr;
    // The root gets a line feed as its text, and the XML-DSig namespace is then set on it as the
    // default, which children created with no namespace inherit.
    xmlNodePtr si = xmlNewDocNode(doc.get(), nullptr, X("SignedInfo"), X("\n"));
    xmlDocSetRootElement(doc.get(), si);
    xmlSetNs(si, xmlNewNs(si, X(TSRK_NAMESPACE_XMLDSIG), nullptr));

    xmlNodePtr n = child(si, "CanonicalizationMethod", "\n");
    xmlNewProp(n, X("Algorithm"), X(TSRK_C14N_METHOD));
    lf(si);
    n = child(si, "SignatureMethod", "\n");
    xmlNewProp(n, X("Algorithm"), X(TSRK_SIGNATURE_METHOD_RSA_SHA1));
    lf(si);

    // One Reference is written per non-null entry in pDocs order, so there can be fewer references
    // than nDocs.
    for (int i = 0; i < pSigInfo->nDocs; i++) {
        const DocInfo* pDoc = pSigInfo->pDocs ? pSigInfo->pDocs[i] : nullptr;
        if (!pDoc) continue;
        const std::string docId = pDoc->szDocId ? pDoc->szDocId : "";
        xmlNodePtr ref = child(si, "Reference", "\n");
        // A missing document id gives the URI "#".
        xmlNewProp(ref, X("URI"), X(("#" + docId).c_str()));
        const DataFile* pDf = dataFileOf(pSigDoc, pDoc->szDocId);
        // Only a matching data file whose content type equals CONTENT_DETATCHED gets this
        // transform; a document without a matching data file gets none.
        if (v11or12 && pDf && pDf->szContentType && std::strcmp(pDf->szContentType, CONTENT_DETATCHED) == 0) {
            xmlNodePtr transforms = child(ref, "Transforms");
            xmlNodePtr t = child(transforms, "Transform");
            xmlNewProp(t, X("Algorithm"), X(TSRK_TRANSFORM_DETATCHED));
            lf(ref);
        }
        addDigestMethod(ref);
        if (v10) addEnvelopedTransform(ref);
        std::string b64 = base64Of(pDoc->szDigest, pDoc->nDigestLen, false);
        // Caps the digest text at 100 characters; a 20-byte SHA-1 digest encodes to 28, well under
        // the cap.
        if (b64.size() > 100) b64.resize(100);
        child(ref, "DigestValue", b64.c_str());
        lf(ref);
        lf(si);
        // In version 1.0, each document's MIME digest is also signed through a second reference to
        // "<id>-MIME", placed directly after the document's own reference.
        if (v10) {
            xmlNodePtr mime = child(si, "Reference", "\n");
            xmlNewProp(mime, X("URI"), X(("#" + docId + "-MIME").c_str()));
            addDigestMethod(mime);
            addEnvelopedTransform(mime);
            child(mime, "DigestValue", base64Of(pDoc->szMimeDigest, pDoc->nMimeDigestLen, false).c_str());
            lf(mime);
        }
    }

    // The last reference covers the SignedProperties. pSigPropDigest must already hold that
    // digest, otherwise the DigestValue is written empty.
    const std::string sigId = pSigInfo->szId ? pSigInfo->szId : "";
    xmlNodePtr ref = child(si, "Reference", "\n");
    if (isVersion(pSigDoc, "1.2") || isVersion(pSigDoc, "1.3"))
        xmlNewProp(ref, X("Type"), X(TSRK_SIGPROP_REFERENCE_TYPE));
    xmlNewProp(ref, X("URI"), X(("#" + sigId + "-SignedProperties").c_str()));
    addDigestMethod(ref);
    if (v10) addEnvelopedTransform(ref);
    const DigestValue* pd = pSigInfo->pSigPropDigest;
    // Unlike the document digests, this value keeps the encoder's final line feed (finalLf is
    // true).
    child(ref, "DigestValue",
          pd ? base64Of(pd->mbufDigestValue.pMem, pd->mbufDigestValue.nLen, true).c_str() : "");
    lf(ref);
    lf(si);
    // The tree is freed when doc goes out of scope; only the malloc'd canonical text, or null, is
    // returned.
    return canonicalPart(doc.get(), "SignedInfo");
}

// Version 1.3 and later put SignedProperties in the XAdES namespace, 1.1 and 1.2 in XML-DSig, and
// 1.0 in no namespace. The escape flag applies to the production place and claimed roles;
// certified roles are always escaped.
char* signedPropertiesText(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, bool escape) {
    tessark::XmlMessagesToLog messages;
    const bool v10 = isVersion(pSigDoc, "1.0");
    const bool v13 = isV13(pSigDoc);
    const std::string sigId = pSigInfo->szId ? pSigInfo->szId : "";
    tessark::XmlDocPtr doc(xmlNewDoc(X("1.0")));
    if (!doc) return nullptr;
    xmlNodePtr sp = xmlNewDocNode(doc.get(), nullptr, X("SignedProperties"), X("\n"));
    xmlDocSetRootElement(doc.get(), sp);
    if (v13)
        xmlSetNs(sp, xmlNewNs(sp, X(TSRK_NAMESPACE_XADES), nullptr));
    else if (!v10)
        xmlSetNs(sp, xmlNewNs(sp, X(TSRK_NAMESPACE_XMLDSIG), nullptr));
    // For signature id "S0", version 1.0 gives Id "#S0-SignedProperties", while later versions
    // give "S0-SignedProperties".
    xmlNewProp(sp, X("Id"), X(((v10 ? "#" : "") + sigId + "-SignedProperties").c_str()));
    if (!v13) xmlNewProp(sp, X("Target"), X(("#" + sigId).c_str()));

    xmlNodePtr ssp = child(sp, "SignedSignatureProperties", "\n");
    child(ssp, "SigningTime", pSigInfo->szTimeStamp ? pSigInfo->szTimeStamp : "");
    lf(ssp);

    // The signer's certificate reference.
    const CertID* pCertID = nullptr;
    // The first CertID of signer type is used. If there is none, the certificate digest and serial
    // are written empty instead of failing.
    if (pSigInfo->pCertIDs) {
        for (int i = 0; i < pSigInfo->pCertIDs->nCertIDs; i++) {
            const CertID* c = pSigInfo->pCertIDs->pCertIDs[i];
            if (c && c->nType == CERT_TYPE_SIGNER) {
                pCertID = c;
                break;
            }
        }
    }
    xmlNodePtr sc = child(ssp, "SigningCertificate", "\n");
    xmlNodePtr cert = child(sc, "Cert", "\n");
    if (!v13) xmlNewProp(cert, X("Id"), X(((v10 ? "#" : "") + sigId + "-CERTINFO").c_str()));
    xmlNodePtr cd = child(cert, "CertDigest", "\n");
    addDigestMethod(cd);
    std::string certDigest;
    if (pCertID && pCertID->pDigestValue)
        certDigest = base64Of(pCertID->pDigestValue->mbufDigestValue.pMem, pCertID->pDigestValue->mbufDigestValue.nLen,
                              false);
    child(cd, "DigestValue", certDigest.c_str());
    lf(cd);
    lf(cert);
    const char* serial = pCertID && pCertID->szIssuerSerial ? pCertID->szIssuerSerial : "";
    // From 1.3 on, IssuerSerial is split into name and serial children, each with an xmlns
    // attribute for XML-DSig. Older versions put only the serial text directly in IssuerSerial.
    if (v13) {
        xmlNodePtr is = child(cert, "IssuerSerial", "\n");
        xmlNodePtr in = child(is, "X509IssuerName", pCertID && pCertID->szIssuerName ? pCertID->szIssuerName : "");
        xmlNewProp(in, X("xmlns"), X(TSRK_NAMESPACE_XMLDSIG));
        lf(is);
        xmlNodePtr sn = child(is, "X509SerialNumber", serial);
        xmlNewProp(sn, X("xmlns"), X(TSRK_NAMESPACE_XMLDSIG));
        lf(is);
    } else {
        child(cert, "IssuerSerial", serial);
    }
    lf(ssp);

    // The signature policy is always written as implied.
    xmlNodePtr spi = child(ssp, "SignaturePolicyIdentifier", "\n");
    child(spi, "SignaturePolicyImplied", "\n");
    lf(spi);

    const SignatureProductionPlace& place = pSigInfo->sigProdPlace;
    // The production place is written only when at least one field is set, and each null field is
    // omitted from it.
    if (place.szCity || place.szStateOrProvince || place.szPostalCode || place.szCountryName) {
        lf(ssp);
        xmlNodePtr pp = child(ssp, "SignatureProductionPlace", "\n");
        const struct {
            const char* name;
            const char* value;
        } fields[] = {{"City", place.szCity},
                      {"StateOrProvince", place.szStateOrProvince},
                      {"PostalCode", place.szPostalCode},
                      {"CountryName", place.szCountryName}};
        for (const auto& f : fields) {
            if (!f.value) continue;
            valueChild(pp, f.name, f.value, escape);
            lf(pp);
        }
        lf(ssp);
    }
    const SignerRole& roles = pSigInfo->signerRole;
    // A positive count with a null array skips that role list, so SignerRole can end up holding
    // only line feeds.
    if (roles.nClaimedRoles > 0 || roles.nCertifiedRoles > 0) {
        xmlNodePtr sr = child(ssp, "SignerRole", "\n");
        if (roles.nClaimedRoles > 0 && roles.pClaimedRoles) {
            xmlNodePtr cr = child(sr, "ClaimedRoles", "\n");
            for (int i = 0; i < roles.nClaimedRoles; i++) {
                valueChild(cr, "ClaimedRole", roles.pClaimedRoles[i], escape);
                lf(cr);
            }
            lf(sr);
        }
        if (roles.nCertifiedRoles > 0 && roles.pCertifiedRoles) {
            xmlNodePtr cr = child(sr, "CertifiedRoles", "\n");
            for (int i = 0; i < roles.nCertifiedRoles; i++) {
                // Certified roles are escaped whatever the escape argument is.
                valueChild(cr, "CertifiedRole", roles.pCertifiedRoles[i], true);
                lf(cr);
            }
            lf(sr);
        }
        lf(ssp);
    }
    lf(sp);
    // SignedDataObjectProperties is always written empty.
    child(sp, "SignedDataObjectProperties", "\n");
    lf(sp);
    return canonicalPart(doc.get(), "SignedProperties");
}

// Appends the string's bytes without a terminating NUL and returns the buffer's error code.
int appendText(TessarkMemBuf* pBuf, const std::string& s) {
    return tsrkMemAppendData(pBuf, s.data(), static_cast<long>(s.size()));
}

// Modulus and public exponent of the signer's RSA key, each as its unsigned
// big-endian bytes (keys of up to 4096 bits).
int rsaKeyValue(X509* cert, std::string& modulus, std::string& exponent) {
    EVP_PKEY* raw = nullptr;
    // A GetPublicKey error is returned unchanged. If the N or E parameter cannot be read, the null
    // checks below fail with ERR_PUBKEY_READ.
    TSRK_RETURN_IF_ERR(GetPublicKey(&raw, cert));
    tessark::EvpPkeyPtr key(raw);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    tessark::BignumPtr bn(n), be(e);
    TSRK_RETURN_IF_NOT(bn && be, ERR_PUBKEY_READ);
    unsigned char buf[512];
    TSRK_RETURN_IF_NOT(BN_num_bytes(bn.get()) <= static_cast<int>(sizeof(buf)), ERR_PUBKEY_READ);
    TSRK_RETURN_IF_NOT(BN_num_bytes(be.get()) <= static_cast<int>(sizeof(buf)), ERR_PUBKEY_READ);
    // BN_bn2bin writes the minimal unsigned big-endian form and returns its length, so no leading
    // zero byte is added.
    int len = BN_bn2bin(bn.get(), buf);
    modulus = base64Of(buf, len, false);
    len = BN_bn2bin(be.get(), buf);
    exponent = base64Of(buf, len, false);
    return ERR_OK;
}

// Writes the whole Signature element as text in a fixed order: SignedInfo, SignatureValue,
// KeyInfo, then QualifyingProperties with the optional unsigned properties. Any failed append
// returns at once and leaves the buffer partly written.
int signatureElement(TessarkMemBuf* pMBufXML, SignedDoc* pSigDoc, SignatureInfo* pSigInfo) {
    const bool v10 = isVersion(pSigDoc, "1.0");
    const bool v13 = isV13(pSigDoc);
    const std::string sigId = pSigInfo->szId ? pSigInfo->szId : "";
    // cert may be null. For version 1.0 this is only recorded: the certificate text stays empty
    // and ERR_NULL_POINTER is returned at the end.
    X509* cert = tsrkSigInfo_GetSignersCert(pSigInfo);
    std::string modulus, exponent;
    if (!v10) {
        // Without a readable public key no element is written at all.
        TSRK_RETURN_IF_ERR(rsaKeyValue(cert, modulus, exponent));
    }
    // SignedInfo is rebuilt here from the current state, so every digest it carries must be final
    // before this call.
    tessark::MallocPtr signedInfo(createXMLSignedInfo(pSigDoc, pSigInfo));
    TSRK_RETURN_IF_NOT(signedInfo, ERR_NULL_POINTER);

    std::string head = "<Signature Id=\"" + sigId + "\" xmlns=\"" TSRK_NAMESPACE_XMLDSIG "\">\n";
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, head));
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, static_cast<const char*>(signedInfo.get())));
    // The signature value must already be set; its XML follows SignedInfo directly.
    TSRK_RETURN_IF_ERR(tsrkSignatureValue_toXML(pSigInfo->pSigValue, pMBufXML));
    if (v10) {
        TSRK_RETURN_IF_ERR(appendText(pMBufXML, "<KeyInfo><X509Data><X509Certificate Id=\"" + sigId + "-CERT\">\n"));
    } else {
        TSRK_RETURN_IF_ERR(appendText(pMBufXML, "<KeyInfo>\n<KeyValue>\n<RSAKeyValue>\n<Modulus>" + modulus +
                                                    "</Modulus>\n<Exponent>" + exponent +
                                                    "</Exponent>\n</RSAKeyValue>\n</KeyValue>\n<X509Data><X509Certificate>\n"));
    }
    char* pem = nullptr;
    // A PEM failure is kept in certErr and returned only after the rest of the element has been
    // written.
    int certErr = cert ? getCertPEM(cert, 0, &pem) : ERR_NULL_POINTER;
    tessark::MallocPtr pemOwner(pem);
    if (!cert) TSRK_RECORD(ERR_NULL_POINTER, "(pCert)");
    if (pem) TSRK_RETURN_IF_ERR(appendText(pMBufXML, pem));
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, "</X509Certificate></X509Data></KeyInfo>\n"));
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, v13 ? "<Object><QualifyingProperties xmlns=\"" TSRK_NAMESPACE_XADES
                                                  "\" Target=\"#" + sigId + "\">\n"
                                                : std::string("<Object><QualifyingProperties>\n")));
    // Escaping is always on here. If this fails, QualifyingProperties is left without
    // SignedProperties, and the result becomes ERR_NULL_POINTER unless an earlier error is already
    // held.
    tessark::MallocPtr props(createXMLSignedProperties(pSigDoc, pSigInfo, 1));
    if (!props) {
        TSRK_RECORD(ERR_NULL_POINTER, "(pSignedProperties)");
        if (!certErr) certErr = ERR_NULL_POINTER;
    } else {
        TSRK_RETURN_IF_ERR(appendText(pMBufXML, static_cast<const char*>(props.get())));
    }
    if (pSigInfo->pNotary) {
        // A failure here is recorded and returned: a container with a broken
        // confirmation is not written.
        int notErr = addNotaryInfoXML(pMBufXML, pSigDoc, pSigInfo, pSigInfo->pNotary);
        // Only the first error is kept, so a certificate error takes precedence over a
        // confirmation error. In both cases the closing tags are still appended.
        if (notErr && !certErr) certErr = notErr;
    }
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, "</QualifyingProperties></Object>\n</Signature>\n"));
    // Zero only if the certificate, the properties and any confirmation all succeeded.
    return certErr;
}

// Writes UnsignedProperties: certificate references, revocation references, every non-signer
// certificate value, then the OCSP response in base64. From 1.3 on, Target is dropped and the
// response is wrapped in OCSPValues.
int notaryElement(TessarkMemBuf* pMBufXML, const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo,
                  const NotaryInfo* pNotInfo) {
    const bool v13 = isV13(pSigDoc);
    const std::string sigId = pSigInfo->szId ? pSigInfo->szId : "";
    // A confirmation without its OCSP response (what a failed request leaves
    // behind) has nothing to write: no element is begun for it.
    const TessarkMemBuf& resp = pNotInfo->mbufOcspResponse;
    TSRK_RETURN_IF_NOT(resp.pMem && resp.nLen > 0, ERR_NO_OCSP);
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, v13 ? std::string("<UnsignedProperties>\n<UnsignedSignatureProperties>")
                                                : "<UnsignedProperties Target=\"" + sigId +
                                                      "\">\n<UnsignedSignatureProperties>"));
    // The return value is ignored. A revocation-reference failure is recorded and becomes the
    // result, but writing continues.
    tsrkCompleteCertificateRefs_toXML(pSigDoc, pSigInfo, pMBufXML);
    int result = tsrkCompleteRevocationRefs_toXML(pSigDoc, pSigInfo, pMBufXML);
    if (result) TSRK_RECORD(result, "(tsrkCompleteRevocationRefs_toXML(pSigDoc, pSigInfo, pMBufXML) == 0)");
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, "<CertificateValues>\n"));
    if (pSigInfo->pCertValues) {
        for (int i = 0; i < pSigInfo->pCertValues->nCertValues; i++) {
            const CertValue* v = pSigInfo->pCertValues->pCertValues[i];
            // The signer's certificate is left out here; signatureElement already writes it in
            // KeyInfo.
            if (!v || v->nType == CERT_TYPE_SIGNER) continue;
            TSRK_RETURN_IF_ERR(tsrkCertValue_toXML(v, pMBufXML));
            TSRK_RETURN_IF_ERR(appendText(pMBufXML, "\n"));
        }
    }
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, "</CertificateValues>\n"));
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, v13 ? "<RevocationValues><OCSPValues>" : "<RevocationValues>"));
    TSRK_RETURN_IF_ERR(appendText(
        pMBufXML, std::string("<EncapsulatedOCSPValue Id=\"") + (pNotInfo->szId ? pNotInfo->szId : "") + "\">\n"));
    // The response keeps the encoder's final line feed before the closing tag.
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, base64Of(resp.pMem, resp.nLen, true)));
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, "</EncapsulatedOCSPValue>\n"));
    // For versions before 1.3 an empty string is appended, which adds nothing.
    TSRK_RETURN_IF_ERR(appendText(pMBufXML, v13 ? "</OCSPValues>" : ""));
    TSRK_RETURN_IF_ERR(
        appendText(pMBufXML, "</RevocationValues></UnsignedSignatureProperties>\n</UnsignedProperties>"));
    return result;
}

}  // namespace

// A null pSigInfo fails with ERR_NULL_POINTER, while pSigDoc is passed on unchecked. Any
// exception, such as one from string building, becomes ERR_BAD_ALLOC with a null result. The
// caller frees the returned text.
char* createXMLSignedInfo(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    try {
        char* text = signedInfoText(pSigDoc, pSigInfo);
        if (text) tsrkDebug(4, __func__, "SignedInfo: '%s'", text);
        return text;
    } catch (...) {
        TSRK_SET_ERROR(ERR_BAD_ALLOC);
        return nullptr;
    }
}

// Any nonzero bWithEscapes turns escaping on.
char* createXMLSignedProperties(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, int bWithEscapes) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    try {
        char* text = signedPropertiesText(pSigDoc, pSigInfo, bWithEscapes != 0);
        if (text) tsrkDebug(4, __func__, "SignedProperties: '%s'", text);
        return text;
    } catch (...) {
        TSRK_SET_ERROR(ERR_BAD_ALLOC);
        return nullptr;
    }
}

// All three parameters are checked before anything is written; exceptions are mapped to
// ERR_BAD_ALLOC by the catch clause after the try.
int addSignatureInfoXML(TessarkMemBuf* pMBufXML, SignedDoc* pSigDoc, SignatureInfo* pSigInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pMBufXML);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    try {
        return signatureElement(pMBufXML, pSigDoc, pSigInfo);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

// Called directly or from signatureElement. A confirmation without an OCSP response fails with
// ERR_NO_OCSP before anything is appended.
int addNotaryInfoXML(TessarkMemBuf* pMBufXML, const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo,
                     const NotaryInfo* pNotInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pMBufXML);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pNotInfo);
    try {
        return notaryElement(pMBufXML, pSigDoc, pSigInfo, pNotInfo);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}
