// The Signature element: canonical SignedInfo and SignedProperties texts in
// every version, the element as written, and the signing flows (key file,
// outside signer) checked with OpenSSL over the written container.
#include <tessark/tessark.h>

#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TestXml.h"

using namespace tsrktest;

namespace {

const std::string DSIG = "http://www.w3.org/2000/09/xmldsig#";
const std::string ETSI = "http://uri.etsi.org/01903/v1.1.1#";
const std::string C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
const std::string RSASHA1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
const std::string SHA1 = "http://www.w3.org/2000/09/xmldsig#sha1";
const std::string ENV = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const std::string SPTYPE = "http://uri.etsi.org/01903/v1.1.1#SignedProperties";
const std::string DETATCHED = "http://www.tessark.example/2002/10/tessark#detatched-document-signature";

std::string takeText(char* p) {
    std::string s = p ? p : "<NULL>";
    std::free(p);
    return s;
}

// Base64 with a final line feed (withLf) or without.
std::string b64(const std::string& raw, bool withLf) {
    TessarkMemBuf in = {const_cast<char*>(raw.data()), static_cast<long>(raw.size())};
    TessarkMemBuf out = {nullptr, 0};
    EXPECT_EQ(0, tsrkEncodeBase64(&in, &out));
    std::string s = memText(out);
    tsrkMemBuf_free(&out);
    if (!withLf && !s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::string unb64(const std::string& text) {
    TessarkMemBuf out = {nullptr, 0};
    EXPECT_EQ(0, tsrkDecodeBase64Data(text.data(), static_cast<long>(text.size()), &out));
    std::string s = memText(out);
    tsrkMemBuf_free(&out);
    return s;
}

// Inclusive C14N 1.0 done with libxml2 directly, independent of the library.
std::string c14n(const std::string& xml) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "x.xml", nullptr, XML_PARSE_NONET);
    if (!doc) return "<not well-formed>";
    xmlChar* out = nullptr;
    int n = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 0, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    xmlFree(out);
    xmlFreeDoc(doc);
    return s;
}

// The text from the first "<NAME" after `from` to the end of "</NAME>".
std::string element(const std::string& text, const std::string& name, size_t from = 0) {
    size_t a = text.find("<" + name, from);
    size_t b = a == std::string::npos ? a : text.find("</" + name + ">", a);
    if (b == std::string::npos) return std::string();
    return text.substr(a, b + name.size() + 3 - a);
}

// The text content of the first NAME element after `from`.
std::string content(const std::string& text, const std::string& name, size_t from = 0) {
    std::string e = element(text, name, from);
    size_t gt = e.find('>');
    return e.substr(gt + 1, e.size() - gt - 1 - name.size() - 3);
}

std::string modulusB64(X509* cert) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    std::string bytes(static_cast<size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(&bytes[0]));
    BN_free(n);
    return b64(bytes, false);
}

bool rsaVerify(X509* cert, const std::string& data, const std::string& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(cert)) == 1 &&
              EVP_DigestVerifyUpdate(ctx, data.data(), data.size()) == 1 &&
              EVP_DigestVerifyFinal(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// What a verifier does with a written container: every digest and the
// signature value are checked against the text of the file.
void checkWrittenSignature(const std::string& file, X509* cert) {
    ASSERT_TRUE(wellFormed(file));
    // SignedInfo: its canonical form is what was signed.
    const std::string si = c14n(element(file, "SignedInfo"));
    const std::string value = unb64(content(file, "SignatureValue"));
    ASSERT_EQ(static_cast<size_t>(EVP_PKEY_get_size(X509_get0_pubkey(cert))), value.size());
    EXPECT_TRUE(rsaVerify(cert, si, value)) << "signature value does not verify over the canonical SignedInfo";
    // SignedProperties: the digest in its reference.
    const std::string sp = c14n(element(file, "SignedProperties"));
    size_t spRef = file.find("-SignedProperties\">");
    ASSERT_NE(std::string::npos, spRef);
    EXPECT_EQ(sha1Of(sp), unb64(content(file, "DigestValue", spRef)));
    // Every EMBEDDED_BASE64 data file: canonical start tag, body, end tag.
    for (size_t at = file.find("<DataFile"); at != std::string::npos; at = file.find("<DataFile", at + 1)) {
        const std::string df = element(file, "DataFile", at);
        const size_t gt = df.find('>');
        const std::string start = df.substr(0, gt + 1);
        const std::string canonStart = c14n(start + "</DataFile>");
        const std::string digest = sha1Of(canonStart.substr(0, canonStart.size() - 11) + df.substr(gt + 1));
        const std::string id = start.substr(start.find(" Id=\"") + 5, 2);
        size_t ref = file.find("URI=\"#" + id + "\"");
        ASSERT_NE(std::string::npos, ref);
        EXPECT_EQ(digest, unb64(content(file, "DigestValue", ref))) << id;
    }
}

class SigXml : public ::testing::Test {
protected:
    void SetUp() override { clearErrors(); }
    void TearDown() override { clearErrors(); }
    TempDir dir;
};

// A signature S0 over D0 with given digests, without certificate.
SignatureInfo* bareSignature(SignedDoc* doc, const std::string& dig, const std::string& spDig, const char* type,
                             const std::string& mimeDig = std::string()) {
    DataFile* df = nullptr;
    EXPECT_EQ(0, DataFile_new(&df, doc, nullptr, "/x/a.txt", type, "text/plain", 1, nullptr, 0, "sha1", nullptr));
    SignatureInfo* s = nullptr;
    EXPECT_EQ(0, SignatureInfo_new(&s, doc, nullptr));
    DocInfo* di = nullptr;
    EXPECT_EQ(0, addDocInfo(&di, s, "D0", "sha1", reinterpret_cast<const unsigned char*>(dig.data()), 20,
                            mimeDig.empty() ? nullptr : reinterpret_cast<const unsigned char*>(mimeDig.data()),
                            static_cast<int>(mimeDig.size())));
    EXPECT_EQ(0, tsrkSigInfo_SetSigPropDigest(s, reinterpret_cast<const unsigned char*>(spDig.data()), 20));
    return s;
}

// Gives a signature a value as the model stores it, without the checks of
// setSignatureValue (these signatures have no hash to check it against).
void storeValueUnchecked(SignatureInfo* s, const std::string& value) {
    SignatureValue* v = nullptr;
    ASSERT_EQ(0, tsrkSignatureValue_new(&v, nullptr, "RSA", reinterpret_cast<const unsigned char*>(value.data()),
                                        static_cast<long>(value.size())));
    if (s->pSigValue) tsrkSignatureValue_free(s->pSigValue);
    s->pSigValue = v;
    tsrkMemBuf_free(&s->mbufOrigContent);
}

std::string expectedSignedInfo(const std::string& v, const std::string& dig, const std::string& spDig,
                               bool detached, const std::string& mimeDig) {
    const bool v10 = v == "1.0";
    const std::string dm = "<DigestMethod Algorithm=\"" + SHA1 + "\">\n</DigestMethod>\n";
    const std::string env = "<Transforms><Transform Algorithm=\"" + ENV + "\"></Transform></Transforms>\n";
    std::string s = "<SignedInfo xmlns=\"" + DSIG + "\">\n<CanonicalizationMethod Algorithm=\"" + C14N +
                    "\">\n</CanonicalizationMethod>\n<SignatureMethod Algorithm=\"" + RSASHA1 +
                    "\">\n</SignatureMethod>\n<Reference URI=\"#D0\">\n";
    if (detached && (v == "1.1" || v == "1.2"))
        s += "<Transforms><Transform Algorithm=\"" + DETATCHED + "\"></Transform></Transforms>\n";
    s += dm + (v10 ? env : "") + "<DigestValue>" + b64(dig, false) + "</DigestValue>\n</Reference>\n";
    if (v10)
        s += "<Reference URI=\"#D0-MIME\">\n" + dm + env + "<DigestValue>" + b64(mimeDig, false) +
             "</DigestValue>\n</Reference>";
    s += "<Reference ";
    if (v == "1.2" || v == "1.3") s += "Type=\"" + SPTYPE + "\" ";
    s += "URI=\"#S0-SignedProperties\">\n" + dm + (v10 ? env : "") + "<DigestValue>" + b64(spDig, true) +
         "</DigestValue>\n</Reference>\n</SignedInfo>";
    return s;
}

}  // namespace

// The canonical SignedInfo, byte for byte, in every version: the worked
// form of "1.3", the type attribute of "1.2", the double references and
// transforms of "1.0", the detached-document transform of "1.1"/"1.2".
TEST_F(SigXml, CanonicalSignedInfoInEveryVersion) {
    const std::string dig = sha1Of("data file"), spDig = sha1Of("properties"), mime = sha1Of("text/plain");
    for (const char* v : {"1.0", "1.1", "1.2", "1.3"}) {
        for (const char* type : {CONTENT_EMBEDDED_BASE64, CONTENT_DETATCHED}) {
            SCOPED_TRACE(std::string(v) + " " + type);
            DocPtr doc = newDoc(v);
            SignatureInfo* s = bareSignature(doc.get(), dig, spDig, type, std::string(v) == "1.0" ? mime : "");
            const std::string si = takeText(createXMLSignedInfo(doc.get(), s));
            EXPECT_EQ(expectedSignedInfo(v, dig, spDig, std::string(type) == CONTENT_DETATCHED, mime), si);
            EXPECT_EQ(si, c14n(si)) << "the text is its own canonical form";
            unsigned char buf[50];
            int len = sizeof(buf);
            ASSERT_EQ(0, calculateSignedInfoDigest(doc.get(), s, buf, &len));
            EXPECT_EQ(20, len);
            EXPECT_EQ(sha1Of(si), std::string(reinterpret_cast<char*>(buf), 20));
        }
    }
    EXPECT_EQ(nullptr, createXMLSignedInfo(nullptr, nullptr));
    EXPECT_EQ(ERR_NULL_POINTER, getLastError());
}

// addAllDocInfos: one reference per data file; the hash-code digest where a
// "HASHCODE" data file carries one; a MIME digest in "1.0" only.
TEST_F(SigXml, AddAllDocInfos) {
    for (const char* v : {"1.0", "1.3"}) {
        DocPtr doc = newDoc(v);
        DataFile *a = nullptr, *h = nullptr;
        const std::string da = sha1Of("a"), dh = sha1Of("h"), dd = sha1Of("det");
        ASSERT_EQ(0, DataFile_new(&a, doc.get(), nullptr, "/x/a", CONTENT_EMBEDDED_BASE64, "text/plain", 1,
                                  reinterpret_cast<const unsigned char*>(da.data()), 20, "sha1", nullptr));
        ASSERT_EQ(0, DataFile_new(&h, doc.get(), nullptr, "/x/h", CONTENT_HASHCODE, "text/plain", 1,
                                  reinterpret_cast<const unsigned char*>(dh.data()), 20, "sha1", nullptr));
        ASSERT_EQ(0, tsrkDataFile_SetDetachedDigestValue(h, reinterpret_cast<const unsigned char*>(dd.data()), 20));
        SignatureInfo* s = nullptr;
        ASSERT_EQ(0, SignatureInfo_new(&s, doc.get(), nullptr));
        ASSERT_EQ(0, addAllDocInfos(doc.get(), s));
        ASSERT_EQ(2, s->nDocs);
        EXPECT_STREQ("D0", s->pDocs[0]->szDocId);
        EXPECT_EQ(da, std::string(s->pDocs[0]->szDigest, 20));
        EXPECT_EQ(dd, std::string(s->pDocs[1]->szDigest, 20));
        if (std::string(v) == "1.0") {
            ASSERT_EQ(20, s->pDocs[0]->nMimeDigestLen);
            EXPECT_EQ(sha1Of("text/plain"), std::string(s->pDocs[0]->szMimeDigest, 20));
        } else {
            EXPECT_EQ(0, s->pDocs[0]->nMimeDigestLen);
        }
    }
}

namespace {

std::string expectedSignedProperties(const std::string& v, SignatureInfo* s, const std::string& place,
                                     const std::string& roles) {
    const bool v10 = v == "1.0", v13 = v == "1.3";
    CertID* c = tsrkSigInfo_GetCertIDOfType(s, CERT_TYPE_SIGNER);
    const std::string certDigest = b64(memText(c->pDigestValue->mbufDigestValue), false);
    std::string open = "<SignedProperties";
    if (v13) open += " xmlns=\"" + ETSI + "\"";
    if (v == "1.1" || v == "1.2") open += " xmlns=\"" + DSIG + "\"";
    open += std::string(" Id=\"") + (v10 ? "#" : "") + "S0-SignedProperties\"";
    if (!v13) open += " Target=\"#S0\"";
    std::string issuerSerial = v13 ? "<IssuerSerial>\n<X509IssuerName xmlns=\"" + DSIG + "\">" + c->szIssuerName +
                                         "</X509IssuerName>\n<X509SerialNumber xmlns=\"" + DSIG + "\">" +
                                         c->szIssuerSerial + "</X509SerialNumber>\n</IssuerSerial>"
                                   : std::string("<IssuerSerial>") + c->szIssuerSerial + "</IssuerSerial>";
    std::string certOpen = v13 ? "<Cert>" : std::string("<Cert Id=\"") + (v10 ? "#" : "") + "S0-CERTINFO\">";
    return open + ">\n<SignedSignatureProperties>\n<SigningTime>" + s->szTimeStamp +
           "</SigningTime>\n<SigningCertificate>\n" + certOpen + "\n<CertDigest>\n<DigestMethod Algorithm=\"" + SHA1 +
           "\">\n</DigestMethod>\n<DigestValue>" + certDigest + "</DigestValue>\n</CertDigest>\n" + issuerSerial +
           "</Cert></SigningCertificate>\n<SignaturePolicyIdentifier>\n<SignaturePolicyImplied>\n"
           "</SignaturePolicyImplied>\n</SignaturePolicyIdentifier>" +
           place + roles +
           "</SignedSignatureProperties>\n<SignedDataObjectProperties>\n</SignedDataObjectProperties>\n"
           "</SignedProperties>";
}

}  // namespace

// The canonical SignedProperties, byte for byte, in every version, without
// and with production place and roles.
TEST_F(SigXml, CanonicalSignedPropertiesInEveryVersion) {
    TSRK_REQUIRE_TEST_PKI();
    for (const char* v : {"1.0", "1.1", "1.2", "1.3"}) {
        for (bool extras : {false, true}) {
            SCOPED_TRACE(std::string(v) + (extras ? " with place and roles" : ""));
            DocPtr doc = newDoc(v);
            SignatureInfo* s = nullptr;
            ASSERT_EQ(0, SignatureInfo_new(&s, doc.get(), nullptr));
            ASSERT_EQ(0, setSignatureCert(s, pkiCert("signer1024.pem").release()));
            std::string place, roles;
            if (extras) {
                ASSERT_EQ(0, setSignatureProductionPlace(s, "Tartu", nullptr, "51003", "XX"));
                ASSERT_EQ(0, addSignerRole(s, 0, "Author", -1, 0));
                ASSERT_EQ(0, addSignerRole(s, 0, "Reviewer", -1, 0));
                ASSERT_EQ(0, addSignerRole(s, 1, "Notary", -1, 0));
                place = "\n<SignatureProductionPlace>\n<City>Tartu</City>\n<PostalCode>51003</PostalCode>\n"
                        "<CountryName>XX</CountryName>\n</SignatureProductionPlace>\n";
                roles = "<SignerRole>\n<ClaimedRoles>\n<ClaimedRole>Author</ClaimedRole>\n<ClaimedRole>Reviewer"
                        "</ClaimedRole>\n</ClaimedRoles>\n<CertifiedRoles>\n<CertifiedRole>Notary</CertifiedRole>\n"
                        "</CertifiedRoles>\n</SignerRole>\n";
            }
            const std::string want = expectedSignedProperties(v, s, place, roles);
            EXPECT_EQ(want, takeText(createXMLSignedProperties(doc.get(), s, 1)));
            EXPECT_EQ(want, takeText(createXMLSignedProperties(doc.get(), s, 0)));
            ASSERT_EQ(0, calculateSignedPropertiesDigest(doc.get(), s));
            EXPECT_EQ(sha1Of(want), memText(*tsrkSigInfo_GetSigPropDigest(s)));
        }
    }
}

// Values with XML special characters: escaped they stay literal text.
TEST_F(SigXml, EscapedPropertyValues) {
    DocPtr doc = newDoc("1.3");
    SignatureInfo* s = nullptr;
    ASSERT_EQ(0, SignatureInfo_new(&s, doc.get(), nullptr));
    ASSERT_EQ(0, setSignatureProductionPlace(s, "R&D <Lab>", nullptr, nullptr, nullptr));
    ASSERT_EQ(0, addSignerRole(s, 1, "a&amp;b", -1, 0));
    const std::string sp = takeText(createXMLSignedProperties(doc.get(), s, 1));
    EXPECT_NE(std::string::npos, sp.find("<City>R&amp;D &lt;Lab&gt;</City>"));
    EXPECT_NE(std::string::npos, sp.find("<CertifiedRole>a&amp;amp;b</CertifiedRole>"));
    EXPECT_TRUE(wellFormed(sp));
}

// The Signature element as written, piece by piece.
TEST_F(SigXml, SignatureElementAsWritten) {
    TSRK_REQUIRE_TEST_PKI();
    for (const char* v : {"1.0", "1.1", "1.2", "1.3"}) {
        SCOPED_TRACE(v);
        DocPtr doc = newDoc(v);
        SignatureInfo* s = bareSignature(doc.get(), sha1Of("d"), sha1Of("p"), CONTENT_EMBEDDED_BASE64,
                                         std::string(v) == "1.0" ? sha1Of("m") : "");
        X509Owner cert = pkiCert("signer1024.pem");
        X509* c = cert.get();
        ASSERT_EQ(0, setSignatureCert(s, cert.release()));
        const std::string value(128, '\x5A');
        storeValueUnchecked(s, value);
        TessarkMemBuf xml = {nullptr, 0};
        ASSERT_EQ(0, addSignatureInfoXML(&xml, doc.get(), s));
        const std::string got = memText(xml);
        tsrkMemBuf_free(&xml);

        char* pem = nullptr;
        ASSERT_EQ(0, getCertPEM(c, 0, &pem));
        const std::string certText = takeText(pem);
        const std::string v64 = b64(value, true);
        std::string want = "<Signature Id=\"S0\" xmlns=\"" + DSIG + "\">\n" +
                           takeText(createXMLSignedInfo(doc.get(), s)) + "<SignatureValue>\n" + v64 +
                           "</SignatureValue>\n";
        if (std::string(v) == "1.0")
            want += "<KeyInfo><X509Data><X509Certificate Id=\"S0-CERT\">\n";
        else
            want += "<KeyInfo>\n<KeyValue>\n<RSAKeyValue>\n<Modulus>" + modulusB64(c) +
                    "</Modulus>\n<Exponent>AQAB</Exponent>\n</RSAKeyValue>\n</KeyValue>\n<X509Data><X509Certificate>\n";
        want += certText + "</X509Certificate></X509Data></KeyInfo>\n";
        want += std::string(v) == "1.3" ? "<Object><QualifyingProperties xmlns=\"" + ETSI + "\" Target=\"#S0\">\n"
                                        : std::string("<Object><QualifyingProperties>\n");
        want += takeText(createXMLSignedProperties(doc.get(), s, 1)) + "</QualifyingProperties></Object>\n</Signature>\n";
        EXPECT_EQ(want, got);
        // The 1024-bit value: lines of 64, 64 and 44 characters.
        EXPECT_EQ(64u, v64.find('\n'));
        EXPECT_EQ(172u + 3, v64.size());
        EXPECT_EQ(std::string::npos, got.find("UnsignedProperties"));
        EXPECT_TRUE(wellFormed(got));
    }
}

// With an OCSP confirmation the unsigned properties carry the response and
// the responder's certificate, never the signer's own.
TEST_F(SigXml, UnsignedPropertiesWithConfirmation) {
    TSRK_REQUIRE_TEST_PKI();
    for (const char* v : {"1.2", "1.3"}) {
        SCOPED_TRACE(v);
        DocPtr doc = newDoc(v);
        SignatureInfo* s = bareSignature(doc.get(), sha1Of("d"), sha1Of("p"), CONTENT_EMBEDDED_BASE64);
        X509Owner signer = pkiCert("signer1024.pem");
        char* signerPem = nullptr;
        ASSERT_EQ(0, getCertPEM(signer.get(), 0, &signerPem));
        const std::string signerText = takeText(signerPem);
        ASSERT_EQ(0, setSignatureCert(s, signer.release()));
        const std::string value(128, '\x01');
        storeValueUnchecked(s, value);
        NotaryInfo* n = nullptr;
        ASSERT_EQ(0, NotaryInfo_new(&n, doc.get(), s));
        const std::string resp = pkiFile("ocsp-good.der");
        ASSERT_EQ(0, tsrkNotInfo_SetOCSPResponse(n, resp.data(), static_cast<long>(resp.size())));
        n->nRespIdType = 1;
        ASSERT_EQ(0, tsrkNotInfo_SetResponderId(n, "C=XX/CN=Responder", -1));
        ASSERT_EQ(0, setString(&n->timeProduced, "2020-01-01T00:00:00Z", -1));
        ASSERT_EQ(0, tsrkSigInfo_SetOCSPRespondersCert(s, pkiCert("ocsp.pem").release()));
        TessarkMemBuf xml = {nullptr, 0};
        ASSERT_EQ(0, addSignatureInfoXML(&xml, doc.get(), s));
        const std::string got = memText(xml);
        tsrkMemBuf_free(&xml);
        EXPECT_TRUE(wellFormed(got)) << got;
        const std::string up = std::string(v) == "1.3" ? "<UnsignedProperties>\n<UnsignedSignatureProperties>"
                                                       : "<UnsignedProperties Target=\"S0\">\n<UnsignedSignatureProperties>";
        EXPECT_NE(std::string::npos, got.find(up));
        const std::string ocsp = "<EncapsulatedOCSPValue Id=\"N0\">\n" + b64(resp, true) + "</EncapsulatedOCSPValue>\n";
        EXPECT_NE(std::string::npos, got.find(std::string(v) == "1.3" ? "<RevocationValues><OCSPValues>" + ocsp +
                                                                          "</OCSPValues></RevocationValues>"
                                                                    : "<RevocationValues>" + ocsp + "</RevocationValues>"));
        EXPECT_NE(std::string::npos, got.find("<EncapsulatedX509Certificate Id=\"S0-RESPONDER_CERT\">\n"));
        // The signer's certificate appears once, in KeyInfo.
        EXPECT_EQ(got.find(signerText), got.rfind(signerText));
        EXPECT_EQ(got.size() - std::string("</UnsignedProperties></QualifyingProperties></Object>\n</Signature>\n").size(),
                  got.rfind("</UnsignedProperties></QualifyingProperties></Object>\n</Signature>\n"));
    }
}

// Signing with a key file: a 1024-bit key keeps the classic 128-byte value,
// larger keys make values of their modulus size; every written container is
// well-formed and its signature verifies with OpenSSL over the canonical
// SignedInfo as written.
TEST_F(SigXml, KeyFileSigningVerifiesInEveryVersion) {
    TSRK_REQUIRE_TEST_PKI();
    struct Case {
        const char* v;
        const char* key;
        const char* pass;
        const char* cert;
    } cases[] = {
        {"1.0", "signer1024.key", "", "signer1024.pem"},
        {"1.1", "signer1024.key.enc.pem", kPkiPassword, "signer1024.pem"},
        {"1.2", "signer2048.key", "", "signer2048.pem"},
        {"1.3", "signer1024.key", "", "signer1024.pem"},
        {"1.3", "signer2048.key.enc.pem", kPkiPassword, "signer2048.pem"},
        {"1.3", "signer4096.key.des3.pem", kPkiPassword, "signer4096.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.v) + " " + c.key);
        DocPtr doc = newDoc(c.v);
        const std::string a = dir.file("a.txt"), b = dir.file("b.bin");
        writeFile(a, "first document");
        writeFile(b, std::string(5000, '\x07'));
        for (const std::string& f : {a, b}) {
            DataFile* df = nullptr;
            ASSERT_EQ(0, DataFile_new(&df, doc.get(), nullptr, f.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0,
                                      nullptr, 0, nullptr, nullptr));
            ASSERT_EQ(0, calculateDataFileSizeAndDigest(doc.get(), df->szId, f.c_str(), 0));
        }
        SignatureInfo* s = nullptr;
        ASSERT_EQ(0, SignatureInfo_new(&s, doc.get(), nullptr));
        ASSERT_EQ(0, addAllDocInfos(doc.get(), s));
        ASSERT_EQ(0, setSignatureProductionPlace(s, "R&D Town", nullptr, nullptr, "XX"));
        ASSERT_EQ(0, addSignerRole(s, 0, "Q&A", -1, 0));
        ASSERT_EQ(0, calculateSigInfoSignature(doc.get(), s, 0, pkiPath(c.key).c_str(), c.pass,
                                               pkiPath(c.cert).c_str()));
        EXPECT_STREQ("S0-SIG", s->pSigValue->szId);
        const std::string out = dir.file("signed.xml");
        ASSERT_EQ(0, createSignedDoc(doc.get(), nullptr, out.c_str()));
        const std::string file = readFile(out);
        X509Owner cert = pkiCert(c.cert);
        if (std::string(c.v) != "1.0") checkWrittenSignature(file, cert.get());
        else {
            ASSERT_TRUE(wellFormed(file));
            EXPECT_TRUE(rsaVerify(cert.get(), c14n(element(file, "SignedInfo")), unb64(content(file, "SignatureValue"))));
        }
        // The in-memory form of the same container is well-formed too.
        TessarkMemBuf mem = {nullptr, 0};
        ASSERT_EQ(0, createSignedDocInMemory(doc.get(), nullptr, &mem));
        EXPECT_TRUE(wellFormed(memText(mem)));
        tsrkMemBuf_free(&mem);
    }
}

TEST_F(SigXml, KeyFileSigningRefusals) {
    TSRK_REQUIRE_TEST_PKI();
    DocPtr doc = newDoc("1.3");
    SignatureInfo* s = bareSignature(doc.get(), sha1Of("d"), sha1Of("p"), CONTENT_EMBEDDED_BASE64);
    const std::string key = pkiPath("signer1024.key"), cert = pkiPath("signer1024.pem");
    EXPECT_EQ(ERR_UNSUPPORTED_SIGNATURE, calculateSigInfoSignature(doc.get(), s, 1, key.c_str(), "", cert.c_str()));
    EXPECT_EQ(ERR_CERT_READ,
              calculateSigInfoSignature(doc.get(), s, 0, key.c_str(), "", dir.file("none.pem").c_str()));
    // A key that cannot sign: no value is stored, never success.
    EXPECT_EQ(ERR_PRIVKEY_READ,
              calculateSigInfoSignature(doc.get(), s, 0, pkiPath("ec.key").c_str(), "", cert.c_str()));
    EXPECT_TRUE(s->pSigValue == nullptr || s->pSigValue->mbufSignatureValue.nLen == 0);
    // A key that does not belong to the certificate.
    EXPECT_NE(0, calculateSigInfoSignature(doc.get(), s, 0, pkiPath("signer2048.key").c_str(), "", cert.c_str()));
    EXPECT_TRUE(s->pSigValue == nullptr || s->pSigValue->mbufSignatureValue.nLen == 0);
    // Nor one of the certificate's size: the public keys are compared
    // before anything is signed or stored.
    EXPECT_EQ(ERR_WRONG_CERT, calculateSigInfoSignature(doc.get(), s, 0, pkiPath("policy.key").c_str(), "",
                                                        pkiPath("signer2048.pem").c_str()));
    EXPECT_TRUE(s->pSigValue == nullptr || s->pSigValue->mbufSignatureValue.nLen == 0);
    EXPECT_EQ(ERR_INCOMPLETE_SIGNATURE, hasIncompleteSignatures(doc.get()));
}

namespace {

// What an outside signer does: RSA PKCS#1 v1.5 over the 35-byte DigestInfo.
std::string outsideSign(const std::string& keyName, const std::string& digestInfo) {
    EvpPkeyOwner key = pkiKey(keyName);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    size_t len = 0;
    std::string sig;
    if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digestInfo.data()),
                      digestInfo.size()) == 1) {
        sig.resize(len);
        EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len,
                      reinterpret_cast<const unsigned char*>(digestInfo.data()), digestInfo.size());
        sig.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

}  // namespace

// Two-phase signing: prepare, hand out the hash, sign outside, set the
// value (from bytes or from a hex file), write; the result verifies.
TEST_F(SigXml, OutsideSignerFlow) {
    TSRK_REQUIRE_TEST_PKI();
    for (const char* name : {"signer1024", "signer2048"}) {
        for (bool fromFile : {false, true}) {
            SCOPED_TRACE(std::string(name) + (fromFile ? " hex file" : " bytes"));
            DocPtr doc = newDoc("1.3");
            const std::string a = dir.file("a.txt");
            writeFile(a, "outside");
            DataFile* df = nullptr;
            ASSERT_EQ(0, DataFile_new(&df, doc.get(), nullptr, a.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0,
                                      nullptr, 0, nullptr, nullptr));
            ASSERT_EQ(0, calculateDataFileSizeAndDigest(doc.get(), "D0", a.c_str(), 0));
            SignatureInfo* s = nullptr;
            ASSERT_EQ(0, tsrkPrepareSignature(doc.get(), &s, "Manager", "Town", nullptr, "12345", "XX",
                                              pkiCert(std::string(name) + ".pem").release(), nullptr));
            ASSERT_NE(nullptr, s);
            EXPECT_EQ(ERR_INCOMPLETE_SIGNATURE, hasIncompleteSignatures(doc.get()));
            // The prepared, unsigned signature is written with an empty value.
            TessarkMemBuf xml = {nullptr, 0};
            ASSERT_EQ(0, addSignatureInfoXML(&xml, doc.get(), s));
            EXPECT_NE(std::string::npos, memText(xml).find("<SignatureValue>\n</SignatureValue>\n"));
            tsrkMemBuf_free(&xml);

            char hash[64];
            int len = 35;
            EXPECT_EQ(ERR_BUF_LEN, tsrkGetSignedHash(s, hash, &len, 0, 1));
            len = 36;
            ASSERT_EQ(0, tsrkGetSignedHash(s, hash, &len, 0, 1));
            ASSERT_EQ(35, len);
            const std::string digestInfo(hash, 35);
            EXPECT_EQ('\x30', digestInfo[0]);
            EXPECT_EQ('\x21', digestInfo[1]);
            EXPECT_EQ(memText(*tsrkSigInfo_GetSigInfoRealDigest(s)), digestInfo.substr(15));
            char hex[100];
            int hexLen = sizeof(hex);
            ASSERT_EQ(0, tsrkGetSignedHash(s, hex, &hexLen, 2, 1));
            EXPECT_EQ(70, hexLen);
            EXPECT_EQ(std::string::npos, std::string(hex, 70).find_first_not_of("0123456789ABCDEF"));
            char b64text[100];
            int b64Len = sizeof(b64text);
            ASSERT_EQ(0, tsrkGetSignedHash(s, b64text, &b64Len, 1, 0));
            EXPECT_EQ(memText(*tsrkSigInfo_GetSigInfoRealDigest(s)), unb64(std::string(b64text, static_cast<size_t>(b64Len))));

            const std::string sig = outsideSign(std::string(name) + ".key", digestInfo);
            ASSERT_FALSE(sig.empty());
            if (fromFile) {
                // Hex digits with blanks and line breaks between them.
                std::string text;
                for (size_t i = 0; i < sig.size(); i++) {
                    char two[3];
                    std::snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(sig[i]));
                    text += two;
                    text += (i % 16 == 15) ? "\r\n" : " ";
                }
                writeFile(dir.file("sig.hex"), text);
                ASSERT_EQ(0, setSignatureValueFromFile(s, dir.file("sig.hex").c_str()));
            } else {
                ASSERT_EQ(0, setSignatureValue(s, reinterpret_cast<const unsigned char*>(sig.data()),
                                               static_cast<int>(sig.size())));
            }
            EXPECT_EQ(0, hasIncompleteSignatures(doc.get()));
            const std::string out = dir.file("outside.xml");
            ASSERT_EQ(0, createSignedDoc(doc.get(), nullptr, out.c_str()));
            X509Owner cert = pkiCert(std::string(name) + ".pem");
            checkWrittenSignature(readFile(out), cert.get());
        }
    }
}

namespace {

// A prepared signature of the signer `name` over one small data file, and
// the DigestInfo of its hash.
SignatureInfo* preparedSignature(SignedDoc* doc, const std::string& file, const std::string& name,
                                 std::string& digestInfo) {
    writeFile(file, "content");
    DataFile* df = nullptr;
    EXPECT_EQ(0, DataFile_new(&df, doc, nullptr, file.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0, nullptr, 0,
                              nullptr, nullptr));
    EXPECT_EQ(0, calculateDataFileSizeAndDigest(doc, df->szId, file.c_str(), 0));
    SignatureInfo* s = nullptr;
    EXPECT_EQ(0, tsrkPrepareSignature(doc, &s, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      pkiCert(name + ".pem").release(), nullptr));
    char hash[64];
    int len = sizeof(hash);
    EXPECT_EQ(0, tsrkGetSignedHash(s, hash, &len, 0, 1));
    digestInfo.assign(hash, static_cast<size_t>(len));
    return s;
}

std::string hexOf(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02X", c);
        hex += two;
    }
    return hex;
}

}  // namespace

TEST_F(SigXml, SignatureValueSizes) {
    TSRK_REQUIRE_TEST_PKI();
    DocPtr doc = newDoc("1.3");
    std::string digestInfo;
    SignatureInfo* s = preparedSignature(doc.get(), dir.file("a.txt"), "signer1024", digestInfo);
    ASSERT_NE(nullptr, s);
    auto set = [&](const std::string& v) {
        return setSignatureValue(s, reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
    };
    // Outside 128 to 512 bytes, or not the size of the key's modulus.
    EXPECT_EQ(ERR_SIGNATURE, set(std::string(600, 'c')));
    EXPECT_EQ(ERR_SIGNATURE, set(std::string(127, 'x')));
    EXPECT_EQ(ERR_SIGNATURE, set(std::string(256, 'b')));
    EXPECT_EQ(ERR_INCOMPLETE_SIGNATURE, hasIncompleteSignatures(doc.get())) << "nothing stored";
    // A value of the right size is checked against the hash before it is
    // stored: random bytes, a value over the bare hash (no DigestInfo) and a
    // value made with another key of the signer's size are refused.
    EXPECT_EQ(ERR_SIGNATURE, set(std::string(128, 'a')));
    const std::string bare = outsideSign("signer1024.key", digestInfo.substr(15));
    ASSERT_EQ(128u, bare.size());
    EXPECT_EQ(ERR_SIGNATURE, set(bare));
    EXPECT_EQ(ERR_INCOMPLETE_SIGNATURE, hasIncompleteSignatures(doc.get())) << "nothing stored";
    const std::string good = outsideSign("signer1024.key", digestInfo);
    ASSERT_EQ(0, set(good));
    EXPECT_EQ(good, memText(s->pSigValue->mbufSignatureValue));
    EXPECT_EQ(nullptr, s->pSigValue->szId);
    EXPECT_STREQ("RSA", s->pSigValue->szType);
    EXPECT_EQ(ERR_SIGNATURE, set(bare));
    EXPECT_EQ(good, memText(s->pSigValue->mbufSignatureValue)) << "the value stays unchanged on failure";

    std::string info2048;
    SignatureInfo* s2 = preparedSignature(doc.get(), dir.file("b.txt"), "signer2048", info2048);
    ASSERT_NE(nullptr, s2);
    const std::string otherKey = outsideSign("policy.key", info2048);
    ASSERT_EQ(256u, otherKey.size());
    EXPECT_EQ(ERR_SIGNATURE,
              setSignatureValue(s2, reinterpret_cast<const unsigned char*>(otherKey.data()), 256));
    writeFile(dir.file("other.hex"), hexOf(otherKey));
    EXPECT_EQ(ERR_SIGNATURE, setSignatureValueFromFile(s2, dir.file("other.hex").c_str()));
    EXPECT_EQ(nullptr, s2->pSigValue->mbufSignatureValue.pMem) << "nothing stored";

    // Hex files: too many digits, an odd count, a missing file.
    writeFile(dir.file("long.hex"), std::string(1026, 'A'));
    EXPECT_EQ(ERR_SIGNATURE, setSignatureValueFromFile(s, dir.file("long.hex").c_str()));
    writeFile(dir.file("odd.hex"), std::string(255, 'A'));
    EXPECT_EQ(ERR_SIGNATURE, setSignatureValueFromFile(s, dir.file("odd.hex").c_str()));
    EXPECT_EQ(ERR_FILE_READ, setSignatureValueFromFile(s, dir.file("none.hex").c_str()));
    EXPECT_EQ(good, memText(s->pSigValue->mbufSignatureValue));
}

// A signature that holds the text it was read with gets the value patched
// into that text; setting it again replaces the value, never appends to it.
TEST_F(SigXml, HexFilePatchesStoredText) {
    TSRK_REQUIRE_TEST_PKI();
    DocPtr doc = newDoc("1.3");
    std::string digestInfo;
    SignatureInfo* s = preparedSignature(doc.get(), dir.file("a.txt"), "signer1024", digestInfo);
    ASSERT_NE(nullptr, s);
    const std::string stored = "<Signature Id=\"S0\"><SignatureValue>\n</SignatureValue>\n<KeyInfo/></Signature>\n";
    ASSERT_EQ(0, tsrkMemAssignData(&s->mbufOrigContent, stored.data(), static_cast<long>(stored.size())));
    const std::string value = outsideSign("signer1024.key", digestInfo);
    writeFile(dir.file("v.hex"), hexOf(value) + "\n");
    const std::string expected =
        "<Signature Id=\"S0\"><SignatureValue>" + b64(value, false) + "</SignatureValue>\n<KeyInfo/></Signature>\n";
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, setSignatureValueFromFile(s, dir.file("v.hex").c_str()));
        EXPECT_EQ(expected, memText(s->mbufOrigContent));
        EXPECT_STREQ("#S0-SIG", s->pSigValue->szId);
        EXPECT_EQ(value, memText(s->pSigValue->mbufSignatureValue));
    }
}

// The hash is handed out only once the signature has been prepared.
TEST_F(SigXml, SignedHashNeedsAPreparedSignature) {
    DocPtr doc = newDoc("1.3");
    SignatureInfo* s = nullptr;
    ASSERT_EQ(0, SignatureInfo_new(&s, doc.get(), nullptr));
    char buf[100];
    int len = sizeof(buf);
    EXPECT_EQ(ERR_NULL_PARAM, tsrkGetSignedHash(s, buf, &len, 0, 0));
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("((pMBuf))", e->assertion);
    EXPECT_EQ(ERR_NULL_PARAM, tsrkGetSignedHash(nullptr, buf, &len, 0, 0));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkPrepareSignature(doc.get(), &s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr));
    EXPECT_EQ(1, getCountOfSignatures(doc.get())) << "nothing is created without a certificate";
}

// The signer certificate from a file: the signature holds it and one signer
// reference that matches it.
TEST_F(SigXml, SignerCertificateFromFile) {
    TSRK_REQUIRE_TEST_PKI();
    DocPtr doc = newDoc("1.3");
    SignatureInfo* s = nullptr;
    ASSERT_EQ(0, SignatureInfo_new(&s, doc.get(), nullptr));
    EXPECT_EQ(nullptr, getSignCertData(s));
    ASSERT_EQ(0, setSignatureCertFile(s, pkiPath("signer2048.pem").c_str()));
    X509* held = getSignCertData(s);
    ASSERT_NE(nullptr, held);
    X509Owner want = pkiCert("signer2048.pem");
    EXPECT_EQ(0, X509_cmp(held, want.get()));
    CertID* ref = tsrkSigInfo_GetCertIDOfType(s, CERT_TYPE_SIGNER);
    ASSERT_NE(nullptr, ref);
    EXPECT_STREQ("S0-CERTINFO", ref->szId);
    EXPECT_STREQ("2048", ref->szIssuerSerial);
    unsigned char d[20];
    unsigned int n = 0;
    X509_digest(want.get(), EVP_sha1(), d, &n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 20), memText(ref->pDigestValue->mbufDigestValue));
    EXPECT_NE(0, setSignatureCertFile(s, dir.file("missing.pem").c_str()));
    EXPECT_EQ(held, getSignCertData(s)) << "a failed read leaves the certificate in place";
    EXPECT_EQ(nullptr, getSignCertData(nullptr));
    clearErrors();
}

TEST(SigXmlMisc, SwapBytes) {
    unsigned char even[] = {1, 2, 3, 4};
    swapBytes(even, 4);
    EXPECT_EQ(0, std::memcmp(even, "\x04\x03\x02\x01", 4));
    unsigned char odd[] = {1, 2, 3};
    swapBytes(odd, 3);
    EXPECT_EQ(0, std::memcmp(odd, "\x01\x02\x03", 3));
}

TEST(SigXmlMisc, OcspBasicResponseDigest) {
    TSRK_REQUIRE_TEST_PKI();
    const std::string der = pkiFile("ocsp-good.der");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, resp);
    OCSP_BASICRESP* basic = OCSP_response_get1_basic(resp);
    ASSERT_NE(nullptr, basic);
    unsigned char* bder = nullptr;
    int blen = i2d_OCSP_BASICRESP(basic, &bder);
    const std::string want = sha1Of(std::string(reinterpret_cast<char*>(bder), static_cast<size_t>(blen)));
    OPENSSL_free(bder);
    unsigned char dig[20];
    int dlen = 20;
    ASSERT_EQ(0, calculateOcspBasicResponseDigest(basic, dig, &dlen));
    EXPECT_EQ(want, std::string(reinterpret_cast<char*>(dig), 20));
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(resp);
    EXPECT_EQ(ERR_NULL_PARAM, calculateOcspBasicResponseDigest(nullptr, dig, &dlen));
    clearErrors();
}
