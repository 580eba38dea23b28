// Document encryption: the model, the cipher and its fill, compression, the
// writer, and streaming file encryption.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EncTestSupport.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

// A fixed 16-byte AES-128 key and IV, so cipher text can be compared with an independent AES-CBC
// computation.
const std::string kKey("0123456789abcdef", 16);
const std::string kIv("fedcba9876543210", 16);

// Pseudo-random bytes that depend only on the seed, so each case reproduces exactly.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // Only the low byte of each generated number is kept.
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// A document with the default Id ("ED0") and Type. The MIME type may be null.
EncDataPtr newDoc(const char* mime = "application/octet-stream") {
    TEncEncryptedData* raw = nullptr;
    EXPECT_EQ(tencEncryptedData_new(&raw, TENC_XMLNS_XMLENC, TENC_ENC_METHOD_AES128, nullptr, nullptr, mime), ERR_OK);
    EncDataPtr d(raw);
    if (d) {
        EXPECT_EQ(tencEncryptedData_SetId_default(d.get()), ERR_OK);
        EXPECT_EQ(tencEncryptedData_SetType_default(d.get()), ERR_OK);
    }
    return d;
}

std::string writeXml(const TEncEncryptedData* d) {
    // The buffer starts empty; its text is copied out, and it is freed before returning.
    TessarkMemBuf buf = {nullptr, 0};
    EXPECT_EQ(tencGenEncryptedData_toXML(d, &buf), ERR_OK);
    std::string s = memBufText(buf);
    tsrkMemBuf_free(&buf);
    return s;
}

// Adds a recipient from the test PKI (the key takes the certificate).
void addRecipient(TEncEncryptedData* d, const std::string& name, const char* id = "K0") {
    // The key takes the certificate, and the transport key is wrapped for it with RSA PKCS#1 v1.5.
    // The first recipient of a document also creates that transport key.
    X509Owner cert = pkiCert(name + ".pem");
    TEncEncryptedKey* k = nullptr;
    ASSERT_EQ(tencEncryptedKey_new(d, &k, cert.release(), TENC_ENC_METHOD_RSA1_5, id, name.c_str(), nullptr, nullptr),
              ERR_OK);
}

// Reads what was written and decrypts it in memory with the transport key
// unwrapped by the recipient's private key.
std::string decryptWritten(const std::string& xml, const std::string& recipient, size_t keyIdx = 0) {
    ParsedEncDoc p = parseEncDoc(xml);
    // A bad key index makes the test fail and returns an empty string, instead of indexing past
    // the parsed keys.
    EXPECT_LT(keyIdx, p.keys.size());
    if (keyIdx >= p.keys.size()) return std::string();
    EvpPkeyOwner key = pkiKey(recipient + ".key");
    // The recipient's private key unwraps the 16-byte transport key from the key's cipher value.
    const std::string tk = unwrapKey(key.get(), p.keys[keyIdx].wrapped);
    // The document is rebuilt from the parsed XML, so only what was written takes part in
    // decryption.
    EncDataPtr d = toEncData(p);
    // decrypt_withKey takes the key directly, so no key status on the rebuilt document is needed.
    EXPECT_EQ(tencEncryptedData_decrypt_withKey(d.get(), reinterpret_cast<const unsigned char*>(tk.data()),
                                                static_cast<int>(tk.size())),
              ERR_OK);
    // Decryption also undoes compression, so the round trips below give back the plain bytes
    // whatever option they used.
    EXPECT_EQ(d->nDataStatus, TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED);
    return memBufText(d->mbufEncryptedData);
}

std::string propContent(const TEncEncryptedData* d, const char* name) {
    const TEncEncryptionProperty* p = tencEncryptedData_FindEncryptionPropertyByName(d, name);
    return p && p->szContent ? p->szContent : "<none>";
}

class EncTest : public ::testing::Test {
protected:
    // getLastError checks rely on starting each test with an empty error queue.
    void SetUp() override { clearErrors(); }
};

class EncPkiTest : public EncTest {
protected:
    void SetUp() override {
        // The PKI tests require the test PKI files before anything else runs.
        TSRK_REQUIRE_TEST_PKI();
        EncTest::SetUp();
    }
};

// ------------------------------------------------------------------ the model

TEST_F(EncTest, NewValidatesBeforeAllocatingAndLeavesUnsetFieldsNull) {
    TEncEncryptedData* d = nullptr;
    // RSA1_5 is a key-wrapping method, not one for data, so it is refused, and no document is
    // allocated.
    EXPECT_EQ(tencEncryptedData_new(&d, TENC_XMLNS_XMLENC, TENC_ENC_METHOD_RSA1_5, nullptr, nullptr, nullptr),
              ERR_INVALID_ENC_METHOD);
    EXPECT_EQ(d, nullptr);
    // Only the xmlenc namespace is accepted.
    EXPECT_EQ(tencEncryptedData_new(&d, "urn:other", TENC_ENC_METHOD_AES128, nullptr, nullptr, nullptr),
              ERR_INVALID_XML_NS);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(tencEncryptedData_new(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ERR_NULL_PARAM);

    // All-null arguments are valid and give a document whose fields are unset.
    ASSERT_EQ(tencEncryptedData_new(&d, nullptr, nullptr, nullptr, nullptr, nullptr), ERR_OK);
    EncDataPtr doc(d);
    EXPECT_EQ(tencEncryptedData_GetXmlNs(d), nullptr);
    EXPECT_EQ(tencEncryptedData_GetEncryptionMethod(d), nullptr);
    EXPECT_EQ(tencEncryptedData_GetId(d), nullptr);
    EXPECT_EQ(tencEncryptedData_GetEncryptedDataStatus(d), TENC_DATA_STATUS_UNINITIALIZED);
    EXPECT_EQ(d->nKeyStatus, TENC_KEY_STATUS_NOT_INITIALIZED);
    // The version properties.
    EXPECT_EQ(propContent(d, "DocumentFormat"), "ENCDOC-XML|1.0");
    EXPECT_EQ(propContent(d, "LibraryVersion"), std::string(getLibName()) + "|" + getLibVersion());
    // A second delete, with nothing left to remove, still succeeds.
    EXPECT_EQ(tencMetaInfo_deleteVersionInfo(d), ERR_OK);
    EXPECT_EQ(tencEncryptedData_GetEncryptionPropertiesCount(d), 0);
    EXPECT_EQ(tencMetaInfo_deleteVersionInfo(d), ERR_OK);

    EXPECT_EQ(tencEncryptedData_SetId_default(d), ERR_OK);
    // The default Id is "ED0".
    EXPECT_STREQ(tencEncryptedData_GetId(d), "ED0");
    EXPECT_EQ(tencEncryptedData_SetType_default(d), ERR_OK);
    EXPECT_STREQ(tencEncryptedData_GetType(d), TENC_DEFAULT_TYPE);
    // The setters check the same rules that the constructor does.
    EXPECT_EQ(tencEncryptedData_SetEncryptionMethod(d, TENC_ENC_METHOD_RSA1_5), ERR_INVALID_ENC_METHOD);
    EXPECT_EQ(tencEncryptedData_SetXmlNs(d, "urn:x"), ERR_INVALID_XML_NS);
    EXPECT_EQ(tencEncryptedData_SetXmlNs(d, TENC_XMLNS_XMLENC), ERR_OK);
    // A value that is the field itself stays.
    EXPECT_EQ(tencEncryptedData_SetId(d, d->szId), ERR_OK);
    EXPECT_STREQ(d->szId, "ED0");
}

TEST_F(EncTest, NullObjectsGive38ForGettersAnd97ForSetters) {
    // On a null object, the getters return null or -1 and queue ERR_NULL_POINTER.
    EXPECT_EQ(tencEncryptedData_GetId(nullptr), nullptr);
    EXPECT_EQ(getLastError(), ERR_NULL_POINTER);
    EXPECT_EQ(tencEncryptedData_GetEncryptedKeyCount(nullptr), -1);
    EXPECT_EQ(tencEncryptedData_GetEncryptionPropertiesCount(nullptr), -1);
    EXPECT_EQ(tencEncryptedData_GetEncryptedDataStatus(nullptr), -1);
    EXPECT_EQ(tencEncryptedKey_GetCertificate(nullptr), nullptr);
    EXPECT_EQ(tencEncryptionProperty_GetContent(nullptr), nullptr);
    // Setters and free calls on a null object return ERR_NULL_PARAM instead.
    EXPECT_EQ(tencEncryptedData_SetMimeType(nullptr, "x"), ERR_NULL_PARAM);
    EXPECT_EQ(tencEncryptedData_free(nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencEncryptedKey_free(nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencEncryptionProperty_free(nullptr), ERR_NULL_PARAM);
    EncDataPtr d = newDoc();
    EXPECT_EQ(tencEncryptedData_SetMimeType(d.get(), nullptr), ERR_NULL_PARAM);
    // A null property name is treated like a null object: it gives null and ERR_NULL_POINTER.
    EXPECT_EQ(tencEncryptedData_FindEncryptionPropertyByName(d.get(), nullptr), nullptr);
    EXPECT_EQ(getLastError(), ERR_NULL_POINTER);
}

TEST_F(EncTest, AppendDataOnlyBeforeEncryption) {
    EncDataPtr d = newDoc();
    // The first append moves an uninitialised document to unencrypted and uncompressed.
    EXPECT_EQ(tencEncryptedData_AppendData(d.get(), "abc", 3), ERR_OK);
    EXPECT_EQ(d->nDataStatus, TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED);
    // Appends accumulate, so "abc" and "de" become "abcde".
    EXPECT_EQ(tencEncryptedData_AppendData(d.get(), "de", 2), ERR_OK);
    // The status is forced to encrypted, so the next append must be refused and the data left as
    // it was.
    d->nDataStatus = TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED;
    EXPECT_EQ(tencEncryptedData_AppendData(d.get(), "f", 1), ERR_ENC_DATA_STATUS);
    EXPECT_EQ(memBufText(d->mbufEncryptedData), "abcde");
    TessarkMemBuf* own = nullptr;
    // The getter gives the document's own buffer, not a copy, as the pointer comparison shows.
    EXPECT_EQ(tencEncryptedData_GetEncryptedData(d.get(), &own), ERR_OK);
    EXPECT_EQ(own, &d->mbufEncryptedData);
}

TEST_F(EncTest, KeysAndPropertiesAreListedFoundAndDeletedInOrder) {
    EncDataPtr d = newDoc();
    // With the version properties gone, the property list starts empty.
    tencMetaInfo_deleteVersionInfo(d.get());
    // With empty lists, the "last" getters return null and queue an index error.
    EXPECT_EQ(tencEncryptedData_GetLastEncryptedKey(d.get()), nullptr);
    EXPECT_EQ(getLastError(), ERR_BAD_ENCKEY_INDEX);
    EXPECT_EQ(tencEncryptedData_GetLastEncryptionProperty(d.get()), nullptr);
    EXPECT_EQ(getLastError(), ERR_BAD_ENCPROP_INDEX);
    for (const char* id : {"K0", "K1", "K2"}) {
        TEncEncryptedKey* k = nullptr;
        // The three keys have no certificate; their recipient names are "to K0", "to K1" and "to
        // K2".
        ASSERT_EQ(tencEncryptedKey_new(d.get(), &k, nullptr, nullptr, id, (std::string("to ") + id).c_str(), nullptr,
                                       nullptr),
                  ERR_OK);
        // Without a certificate no transport key is made.
        EXPECT_EQ(k->mbufTransportKey.nLen, 0);
    }
    // Keys without certificates leave the document's transport key uninitialised.
    EXPECT_EQ(d->nKeyStatus, TENC_KEY_STATUS_NOT_INITIALIZED);
    TEncEncryptedKey* bad = nullptr;
    // AES128 is a data method, not a key method, so it is refused, and the count stays at 3.
    EXPECT_EQ(tencEncryptedKey_new(d.get(), &bad, nullptr, TENC_ENC_METHOD_AES128, "K3", nullptr, nullptr, nullptr),
              ERR_INVALID_ENC_METHOD);
    EXPECT_EQ(tencEncryptedData_GetEncryptedKeyCount(d.get()), 3);
    EXPECT_STREQ(tencEncryptedData_FindEncryptedKeyByRecipient(d.get(), "to K1")->szId, "K1");
    EXPECT_EQ(tencEncryptedData_FindEncryptedKeyByRecipient(d.get(), "nobody"), nullptr);
    // Index 3 is one past the last of the 3 keys.
    EXPECT_EQ(tencEncryptedData_DeleteEncryptedKey(d.get(), 3), ERR_BAD_ENCKEY_INDEX);
    // Deleting index 0 shifts the others down: K1 is now at 0 and K2 at 1.
    EXPECT_EQ(tencEncryptedData_DeleteEncryptedKey(d.get(), 0), ERR_OK);
    ASSERT_EQ(tencEncryptedData_GetEncryptedKeyCount(d.get()), 2);
    EXPECT_STREQ(tencEncryptedData_GetEncryptedKey(d.get(), 0)->szId, "K1");
    EXPECT_STREQ(tencEncryptedData_GetEncryptedKey(d.get(), 1)->szId, "K2");
    EXPECT_EQ(tencEncryptedData_GetEncryptedKey(d.get(), 2), nullptr);
    EXPECT_EQ(getLastError(), ERR_BAD_ENCKEY_INDEX);

    TEncEncryptionProperty* p = nullptr;
    // Two properties share a name, so the test can show which one lookup by name finds.
    ASSERT_EQ(tencEncryptionProperty_new(d.get(), &p, "P0", nullptr, "twice", "first"), ERR_OK);
    ASSERT_EQ(tencEncryptionProperty_new(d.get(), &p, "P1", "#ED0", "twice", "second"), ERR_OK);
    // Lookup by name returns the first match, P0.
    EXPECT_EQ(propContent(d.get(), "twice"), "first");
    // p points at P1, the property added last.
    EXPECT_EQ(tencEncryptedData_GetLastEncryptionProperty(d.get()), p);
    EXPECT_EQ(tencEncryptionProperty_SetContent(p, "changed"), ERR_OK);
    EXPECT_STREQ(tencEncryptionProperty_GetTarget(p), "#ED0");
    EXPECT_EQ(tencEncryptedData_DeleteEncryptionProperty(d.get(), -1), ERR_BAD_ENCPROP_INDEX);
    // Once P0 is deleted, lookup by name finds P1, whose content was changed.
    EXPECT_EQ(tencEncryptedData_DeleteEncryptionProperty(d.get(), 0), ERR_OK);
    EXPECT_EQ(propContent(d.get(), "twice"), "changed");
}

// ------------------------------------------------------------------ the writer

TEST_F(EncTest, ThreeByteDocumentIsWrittenByteExactly) {
    EncDataPtr d = newDoc("text/plain");
    // The default Type is freed and cleared directly, so no Type attribute is written.
    free(d->szType);
    d->szType = nullptr;
    // With no version properties, no EncryptionProperties element is written.
    ASSERT_EQ(tencMetaInfo_deleteVersionInfo(d.get()), ERR_OK);
    // Nothing is encrypted, so the CipherValue below is the Base64 of the raw bytes.
    ASSERT_EQ(tencEncryptedData_AppendData(d.get(), "abc", 3), ERR_OK);
    // The attributes are Id, then MimeType; the encryption method is AES-128-CBC.
    EXPECT_EQ(writeXml(d.get()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
              "<tenc:EncryptedData xmlns:tenc=\"http://www.w3.org/2001/04/xmlenc#\" Id=\"ED0\" MimeType=\"text/plain\">"
              "<tenc:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\">"
              "</tenc:EncryptionMethod>"
              "<tenc:CipherData><tenc:CipherValue>YWJj</tenc:CipherValue></tenc:CipherData>"
              "</tenc:EncryptedData>");
}

TEST_F(EncTest, EmptyPayloadAndPropertiesWithoutId) {
    // A null MIME type writes no MimeType attribute.
    EncDataPtr d = newDoc(nullptr);
    free(d->szType);
    d->szType = nullptr;
    tencMetaInfo_deleteVersionInfo(d.get());
    TEncEncryptionProperty* p = nullptr;
    // A property with a name and no content is written as an empty element with only a Name
    // attribute.
    ASSERT_EQ(tencEncryptionProperty_new(d.get(), &p, nullptr, nullptr, "N", nullptr), ERR_OK);
    TEncEncryptedKey* k = nullptr;
    // A key with every field null still writes an EncryptedKey holding an empty ds:KeyInfo.
    ASSERT_EQ(tencEncryptedKey_new(d.get(), &k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ERR_OK);
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
        "<tenc:EncryptedData xmlns:tenc=\"http://www.w3.org/2001/04/xmlenc#\" Id=\"ED0\">"
        "<tenc:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"></tenc:EncryptionMethod>"
        "<ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
        "<tenc:EncryptedKey><ds:KeyInfo></ds:KeyInfo></tenc:EncryptedKey></ds:KeyInfo>";
    const std::string props =
        "<tenc:EncryptionProperties><tenc:EncryptionProperty Name=\"N\"></tenc:EncryptionProperty>"
        "</tenc:EncryptionProperties>";
    // With no payload, the full document has no CipherData element at all.
    EXPECT_EQ(writeXml(d.get()), head + props + "</tenc:EncryptedData>");
    TessarkMemBuf h = {nullptr, 0}, t = {nullptr, 0};
    ASSERT_EQ(tencGenEncryptedData_header_toXML(d.get(), &h), ERR_OK);
    ASSERT_EQ(tencGenEncryptedData_trailer_toXML(d.get(), &t), ERR_OK);
    // The header always ends with CipherData and CipherValue open, and the trailer closes them, so
    // streamed cipher text can be written between the two.
    EXPECT_EQ(memBufText(h), head + "<tenc:CipherData><tenc:CipherValue>");
    EXPECT_EQ(memBufText(t), "</tenc:CipherValue></tenc:CipherData>" + props + "</tenc:EncryptedData>");
    tsrkMemBuf_free(&h);
    tsrkMemBuf_free(&t);
    // A null output buffer or a null document is refused.
    EXPECT_EQ(tencGenEncryptedData_toXML(d.get(), nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencGenEncryptedData_toXML(nullptr, &h), ERR_NULL_PARAM);
}

TEST_F(EncPkiTest, KeyWithCertificateAndNamesIsWrittenByteExactly) {
    EncDataPtr d = newDoc("text/plain");
    tencMetaInfo_deleteVersionInfo(d.get());
    // The properties element gets an Id attribute of its own.
    ASSERT_EQ(tencEncryptedData_SetEncryptionPropertiesId(d.get(), "EP0"), ERR_OK);
    X509Owner cert = pkiCert("signer1024.pem");
    unsigned char* der = nullptr;
    const int derLen = i2d_X509(cert.get(), &der);
    ASSERT_GT(derLen, 0);
    std::string b64;
    {
        std::string raw(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
        OPENSSL_free(der);
        // The buffer size is 4 characters for every 3 DER bytes, rounded up, plus one for
        // EVP_EncodeBlock's NUL.
        std::string flat(4 * ((raw.size() + 2) / 3) + 1, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&flat[0]), reinterpret_cast<const unsigned char*>(raw.data()),
                        static_cast<int>(raw.size()));
        // Cutting at the NUL drops the extra byte.
        flat.resize(std::strlen(flat.c_str()));
        // The writer breaks the certificate into 64-character lines, with a newline between lines
        // and none after the last.
        for (size_t i = 0; i < flat.size(); i += 64) b64 += (i ? "\n" : "") + flat.substr(i, 64);
    }
    TEncEncryptedKey* k = nullptr;
    // The key is made without a certificate, so nothing is wrapped now, and the certificate is set
    // afterwards.
    ASSERT_EQ(tencEncryptedKey_new(d.get(), &k, nullptr, TENC_ENC_METHOD_RSA1_5, "EK0", "Anna", "key name",
                                   "carried"),
              ERR_OK);
    // SetCertificate takes the certificate, so the owner releases it.
    ASSERT_EQ(tencEncryptedKey_SetCertificate(k, cert.release()), ERR_OK);
    // The wrapped key is set by hand to three known bytes, so its CipherValue is "AQID".
    ASSERT_EQ(tsrkMemAssignData(&k->mbufTransportKey, "\x01\x02\x03", 3), ERR_OK);
    TEncEncryptionProperty* p = nullptr;
    ASSERT_EQ(tencEncryptionProperty_new(d.get(), &p, "P0", "#ED0", "Filename", "a.txt"), ERR_OK);
    // The two bytes 0xFF 0xFE are written as the Base64 "//4=".
    ASSERT_EQ(tencEncryptedData_AppendData(d.get(), "\xff\xfe", 2), ERR_OK);
    // The order is fixed: Id, Type, MimeType on the document; KeyName before X509Data; the key's
    // CipherData before CarriedKeyName; Id, Target, Name on the property.
    EXPECT_EQ(writeXml(d.get()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
              "<tenc:EncryptedData xmlns:tenc=\"http://www.w3.org/2001/04/xmlenc#\" Id=\"ED0\" Type=\"" TENC_DEFAULT_TYPE
              "\" MimeType=\"text/plain\">"
              "<tenc:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"></tenc:EncryptionMethod>"
              "<ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
              "<tenc:EncryptedKey Id=\"EK0\" Recipient=\"Anna\">"
              "<tenc:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-1_5\"></tenc:EncryptionMethod>"
              "<ds:KeyInfo><ds:KeyName>key name</ds:KeyName><ds:X509Data><ds:X509Certificate>" +
                  b64 +
                  "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>"
                  "<tenc:CipherData><tenc:CipherValue>AQID</tenc:CipherValue></tenc:CipherData>"
                  "<tenc:CarriedKeyName>carried</tenc:CarriedKeyName></tenc:EncryptedKey></ds:KeyInfo>"
                  "<tenc:CipherData><tenc:CipherValue>//4=</tenc:CipherValue></tenc:CipherData>"
                  "<tenc:EncryptionProperties Id=\"EP0\">"
                  "<tenc:EncryptionProperty Id=\"P0\" Target=\"#ED0\" Name=\"Filename\">a.txt</tenc:EncryptionProperty>"
                  "</tenc:EncryptionProperties></tenc:EncryptedData>");
}

TEST_F(EncTest, MarkupInValuesIsEscapedAndReadBackUnchanged) {
    // The value holds every markup character, an apostrophe, CR LF and a tab.
    const std::string tricky = "a&b <c> \"d\" 'e'\r\nf\tg";
    EncDataPtr d = newDoc(tricky.c_str());
    ASSERT_EQ(tencEncryptedData_SetId(d.get(), tricky.c_str()), ERR_OK);
    TEncEncryptionProperty* p = nullptr;
    ASSERT_EQ(tencEncryptionProperty_new(d.get(), &p, tricky.c_str(), tricky.c_str(), tricky.c_str(), tricky.c_str()),
              ERR_OK);
    TEncEncryptedKey* k = nullptr;
    ASSERT_EQ(tencEncryptedKey_new(d.get(), &k, nullptr, nullptr, nullptr, tricky.c_str(), tricky.c_str(),
                                   tricky.c_str()),
              ERR_OK);
    ASSERT_EQ(tencEncryptedData_AppendData(d.get(), "x", 1), ERR_OK);
    const std::string xml = writeXml(d.get());
    // The markup characters appear in the output as entities.
    EXPECT_NE(xml.find("a&amp;b &lt;c&gt; &quot;d&quot;"), std::string::npos) << xml;
    // Every field comes back unchanged after parsing, including the line break and the tab.
    ParsedEncDoc parsed = parseEncDoc(xml);
    EXPECT_EQ(parsed.id, tricky);
    EXPECT_EQ(parsed.mimeType, tricky);
    ASSERT_EQ(parsed.keys.size(), 1u);
    EXPECT_EQ(parsed.keys[0].recipient, tricky);
    EXPECT_EQ(parsed.keys[0].keyName, tricky);
    EXPECT_EQ(parsed.keys[0].carriedKeyName, tricky);
    const ParsedEncDoc::Property* prop = parsed.property(tricky);
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->id, tricky);
    EXPECT_EQ(prop->target, tricky);
    EXPECT_EQ(prop->content, tricky);
}

TEST_F(EncTest, WriteToFileReplacesOnlyWhenComplete) {
    TempDir dir;
    EncDataPtr d = newDoc();
    ASSERT_EQ(tencEncryptedData_AppendData(d.get(), "abc", 3), ERR_OK);
    const std::string out = dir.file("doc.xml");
    // A file already at the target path must be replaced by the document.
    writeFile(out, "old content");
    ASSERT_EQ(tencGenEncryptedData_writeToFile(d.get(), out.c_str()), ERR_OK);
    // The file holds exactly what writing to memory gives.
    EXPECT_EQ(readFile(out), writeXml(d.get()));
    // A directory that does not exist fails with ERR_FILE_WRITE, and that is the first error
    // queued.
    EXPECT_EQ(tencGenEncryptedData_writeToFile(d.get(), dir.file("missing/doc.xml").c_str()), ERR_FILE_WRITE);
    std::vector<int> errs = drainErrors();
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(errs.front(), ERR_FILE_WRITE);
    // Nothing but the document is left in the directory.
    EXPECT_EQ(runCommand("ls -A " + shellQuote(dir.path())).out, "doc.xml\n");
}

// ------------------------------------------------------------------ the cipher

// Encrypts `plain` in memory with the fixed key and IV, without compression.
std::string encryptFixed(const std::string& plain) {
    // With the key and IV fixed, the cipher text is deterministic.
    EncDataPtr d = newDoc();
    fixTransportKey(d.get(), kKey, kIv);
    EXPECT_EQ(tencEncryptedData_AppendData(d.get(), plain.data(), static_cast<long>(plain.size())), ERR_OK);
    EXPECT_EQ(tencEncryptedData_encryptData(d.get(), TENC_COMPRESS_NEVER), ERR_OK);
    EXPECT_EQ(d->nDataStatus, TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED);
    // Encryption records the plain length, in decimal, as OriginalSize.
    EXPECT_EQ(propContent(d.get(), "OriginalSize"), std::to_string(plain.size()));
    // The buffer now holds the 16-byte IV followed by the cipher blocks.
    return memBufText(d->mbufEncryptedData);
}

TEST_F(EncTest, InMemoryLayoutOf20And32Bytes) {
    // A whole block of sixteen 0x10 bytes, the standard PKCS#7 padding that follows a payload
    // already a multiple of 16.
    const std::string pkcs(16, '\x10');
    const std::string p20 = randomBytes(20, 1);
    // 20 bytes: 20 % 16 = 4, so 11 zeros and a 0x0C byte bring it to 32. The full 0x10 block makes
    // 48, and the IV brings it to 64.
    const std::string c20 = encryptFixed(p20);
    ASSERT_EQ(c20.size(), 64u);
    EXPECT_EQ(c20, kIv + aesCbc(kKey, kIv, p20 + std::string(11, '\0') + "\x0c" + pkcs, true));
    const std::string p32 = randomBytes(32, 2);
    // 32 bytes need no fill, only the 0x10 block: 48 bytes, and 64 with the IV.
    const std::string c32 = encryptFixed(p32);
    ASSERT_EQ(c32.size(), 64u);
    EXPECT_EQ(c32, kIv + aesCbc(kKey, kIv, p32 + pkcs, true));
}

TEST_F(EncTest, EncryptDecryptStepAppliesTheFillChecksByForm) {
    TessarkMemBuf key = {nullptr, 0}, in = {nullptr, 0}, out = {nullptr, 0}, back = {nullptr, 0};
    ASSERT_EQ(tsrkMemAssignData(&key, kKey.data(), 16), ERR_OK);
    ASSERT_EQ(tsrkMemAssignData(&in, "twenty bytes of text", 20), ERR_OK);
    unsigned char iv[16];
    std::memcpy(iv, kIv.data(), 16);
    // The fourth argument 1 means encrypt. The 20 bytes come out as 64, laid out as shown above.
    ASSERT_EQ(encryptDecrypt(&in, &out, &key, 1, iv), ERR_OK);
    EXPECT_EQ(out.nLen, 64);
    unsigned char iv2[16] = {0};
    // On decryption the IV is read from the first 16 bytes of the input and copied into iv2,
    // whatever it held before.
    ASSERT_EQ(encryptDecrypt(&out, &back, &key, 0, iv2), ERR_OK);
    EXPECT_EQ(memBufText(back), "twenty bytes of text");
    EXPECT_EQ(std::memcmp(iv2, kIv.data(), 16), 0);
    // Refused: a cut cipher text, a length off the block size, a short key.
    for (long len : {0L, 16L, 31L, 63L}) {
        TessarkMemBuf cut = {nullptr, 0};
        ASSERT_EQ(tsrkMemAssignData(&cut, out.pMem, len), ERR_OK);
        EXPECT_EQ(encryptDecrypt(&cut, &back, &key, 0, iv2), ERR_DECRYPT_DATA) << len;
        tsrkMemBuf_free(&cut);
    }
    // A 15-byte key is refused in both directions, but with different codes.
    key.nLen = 15;
    EXPECT_EQ(encryptDecrypt(&out, &back, &key, 0, iv2), ERR_DECRYPT_DATA);
    EXPECT_EQ(encryptDecrypt(&in, &back, &key, 1, iv2), ERR_TRANSPORT_KEY_NOT_READY);
    key.nLen = 16;
    EXPECT_EQ(encryptDecrypt(nullptr, &back, &key, 0, iv2), ERR_NULL_PARAM);
    for (TessarkMemBuf* b : {&key, &in, &out, &back}) tsrkMemBuf_free(b);
}

TEST_F(EncTest, DecryptionNeedsKeyAndEncryptedStatus) {
    EncDataPtr d = newDoc();
    ASSERT_EQ(tencEncryptedData_AppendData(d.get(), "abc", 3), ERR_OK);
    // Data that has not been encrypted is refused by both decryption calls.
    EXPECT_EQ(tencEncryptedData_decryptData(d.get()), ERR_ENC_DATA_STATUS);
    EXPECT_EQ(tencEncryptedData_decrypt_withKey(d.get(), reinterpret_cast<const unsigned char*>(kKey.data()), 16),
              ERR_ENC_DATA_STATUS);
    // Encryption succeeds without a transport key set up beforehand.
    ASSERT_EQ(tencEncryptedData_encryptData(d.get(), TENC_COMPRESS_NEVER), ERR_OK);
    const std::string cipher = memBufText(d->mbufEncryptedData);
    // With the key status reset, decryptData is refused and the cipher text is untouched.
    d->nKeyStatus = TENC_KEY_STATUS_NOT_INITIALIZED;
    EXPECT_EQ(tencEncryptedData_decryptData(d.get()), ERR_TRANSPORT_KEY_NOT_READY);
    EXPECT_EQ(memBufText(d->mbufEncryptedData), cipher);
    // A key of the wrong length fails to decrypt.
    EXPECT_EQ(tencEncryptedData_decrypt_withKey(d.get(), reinterpret_cast<const unsigned char*>(kKey.data()), 15),
              ERR_DECRYPT_DATA);
    // Encrypting twice is refused, and both the data and the status stay as they were.
    EXPECT_EQ(tencEncryptedData_encryptData(d.get(), TENC_COMPRESS_NEVER), ERR_ENC_DATA_STATUS);
    EXPECT_EQ(memBufText(d->mbufEncryptedData), cipher);
    EXPECT_EQ(d->nDataStatus, TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED);
}

TEST_F(EncTest, NewTransportKeysAreRandomAndSixteenBytes) {
    EncDataPtr a = newDoc(), b = newDoc();
    // Each new transport key is 16 random bytes with a random IV, so two documents never share
    // them.
    ASSERT_EQ(tencEncryptedData_initTransportKey(a.get()), ERR_OK);
    ASSERT_EQ(tencEncryptedData_initTransportKey(b.get()), ERR_OK);
    EXPECT_EQ(a->nKeyStatus, TENC_KEY_STATUS_INITIALIZED);
    ASSERT_EQ(a->mbufTransportKey.nLen, 16);
    EXPECT_NE(memBufText(a->mbufTransportKey), memBufText(b->mbufTransportKey));
    EXPECT_NE(std::memcmp(a->initVector, b->initVector, 16), 0);
    EXPECT_EQ(tencEncryptedData_initTransportKey(nullptr), ERR_NULL_PARAM);
}

// The payload's own last bytes come back whole whatever they look like,
// because the recorded original size decides; documents without it still
// lose their fill by its form.
TEST_F(EncTest, OriginalSizeDecidesAndTheFormChecksRemainForOldDocuments) {
    // Payload ends that look like fill: one 0x01, 0x00 0x02, a whole 0x10 block, and 0x00 0x00
    // 0x03.
    const std::vector<std::string> tails = {std::string("\x01", 1), std::string("\x00\x02", 2),
                                            std::string(16, '\x10'), std::string("\x00\x00\x03", 3)};
    for (const std::string& tail : tails) {
        const std::string plain = "payload " + tail;
        EncDataPtr d = newDoc();
        fixTransportKey(d.get(), kKey, kIv);
        ASSERT_EQ(tencEncryptedData_AppendData(d.get(), plain.data(), static_cast<long>(plain.size())), ERR_OK);
        ASSERT_EQ(tencEncryptedData_encryptData(d.get(), TENC_COMPRESS_NEVER), ERR_OK);
        const std::string cipher = memBufText(d->mbufEncryptedData);
        // The recorded OriginalSize cuts the plain text to its exact length, so none of these
        // endings is taken for fill.
        ASSERT_EQ(tencEncryptedData_decrypt_withKey(d.get(), reinterpret_cast<const unsigned char*>(kKey.data()), 16),
                  ERR_OK);
        EXPECT_EQ(memBufText(d->mbufEncryptedData), plain) << toHex(tail);
    }
    // Without the property (as older writers left documents): the fill goes
    // by its form, and a plain text with a fill-like end loses it.
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"twenty bytes of text", "twenty bytes of text"},
             {std::string("0123456789abcde\x01", 16), "0123456789abcde"},
             {"", ""}}) {
        // Without a usable size, the fill is removed by its form: a 16-byte payload ending in 0x01
        // loses that byte, while 20 ordinary bytes and the empty payload come back whole.
        EncDataPtr d = newDoc();
        fixTransportKey(d.get(), kKey, kIv);
        ASSERT_EQ(tencEncryptedData_AppendData(d.get(), c.first.data(), static_cast<long>(c.first.size())), ERR_OK);
        ASSERT_EQ(tencEncryptedData_encryptData(d.get(), TENC_COMPRESS_NEVER), ERR_OK);
        // A non-number in OriginalSize is ignored, the same as a document without the property.
        tencEncryptionProperty_SetContent(tencEncryptedData_FindEncryptionPropertyByName(d.get(), "OriginalSize"),
                                          "not a number");
        ASSERT_EQ(tencEncryptedData_decryptData(d.get()), ERR_OK);
        EXPECT_EQ(memBufText(d->mbufEncryptedData), c.second);
    }
    // Blanks around the recorded size do not matter.
    {
        // A 10-byte payload whose last bytes look like fill.
        const std::string plain("ends in \x00\x02", 10);
        EncDataPtr d = newDoc();
        fixTransportKey(d.get(), kKey, kIv);
        ASSERT_EQ(tencEncryptedData_AppendData(d.get(), plain.data(), static_cast<long>(plain.size())), ERR_OK);
        ASSERT_EQ(tencEncryptedData_encryptData(d.get(), TENC_COMPRESS_NEVER), ERR_OK);
        // The recorded size is read with the surrounding whitespace ignored, so "10" still
        // applies.
        tencEncryptionProperty_SetContent(tencEncryptedData_FindEncryptionPropertyByName(d.get(), "OriginalSize"),
                                          "\n  10\t\n");
        ASSERT_EQ(tencEncryptedData_decryptData(d.get()), ERR_OK);
        EXPECT_EQ(memBufText(d->mbufEncryptedData), plain);
    }
    // A recorded size beyond the deciphered length is not believed either.
    EncDataPtr d = newDoc();
    fixTransportKey(d.get(), kKey, kIv);
    ASSERT_EQ(tencEncryptedData_AppendData(d.get(), "abc", 3), ERR_OK);
    ASSERT_EQ(tencEncryptedData_encryptData(d.get(), TENC_COMPRESS_NEVER), ERR_OK);
    // "abc" deciphers to 32 bytes (3, then 13 fill, then the 0x10 block). A recorded 33 exceeds
    // that, so it is ignored and the fill is removed by form.
    tencEncryptionProperty_SetContent(tencEncryptedData_FindEncryptionPropertyByName(d.get(), "OriginalSize"), "33");
    ASSERT_EQ(tencEncryptedData_decryptData(d.get()), ERR_OK);
    EXPECT_EQ(memBufText(d->mbufEncryptedData), "abc");
}

// ------------------------------------------------------------------ compression

TEST_F(EncTest, CompressionOptionsAndProperties) {
    const std::string text(100000, 'a');
    EncDataPtr d = newDoc("text/plain");
    ASSERT_EQ(tencEncryptedData_AppendData(d.get(), text.data(), static_cast<long>(text.size())), ERR_OK);
    // The literal option 1 is refused with ERR_COMPRESS.
    EXPECT_EQ(tencEncryptedData_compressData(d.get(), 1), ERR_COMPRESS);
    // The "smaller" option keeps the compressed form when it wins: 100000 'a' bytes shrink below
    // 1000.
    ASSERT_EQ(tencEncryptedData_compressData(d.get(), TENC_COMPRESS_SMALLER), ERR_OK);
    EXPECT_EQ(d->nDataStatus, TENC_DATA_STATUS_UNENCRYPTED_AND_COMPRESSED);
    EXPECT_LT(d->mbufEncryptedData.nLen, 1000);
    // Compression sets the MIME type to zip and records the original size and MIME type as
    // properties.
    EXPECT_STREQ(d->szMimeType, TENC_MIME_TYPE_ZIP);
    EXPECT_EQ(propContent(d.get(), "OriginalSize"), "100000");
    EXPECT_EQ(propContent(d.get(), "OriginalMimeType"), "text/plain");
    // Compressed data cannot be compressed again.
    EXPECT_EQ(tencEncryptedData_compressData(d.get(), TENC_COMPRESS_ALWAYS), ERR_ENC_DATA_STATUS);
    // Decompression restores the bytes and the original MIME type.
    ASSERT_EQ(tencEncryptedData_decompressData(d.get()), ERR_OK);
    EXPECT_EQ(memBufText(d->mbufEncryptedData), text);
    EXPECT_STREQ(d->szMimeType, "text/plain");
    // The properties stay, so that the document written again has them.
    EXPECT_EQ(propContent(d.get(), "OriginalSize"), "100000");
    EXPECT_EQ(propContent(d.get(), "OriginalMimeType"), "text/plain");
    // A second decompression is refused.
    EXPECT_EQ(tencEncryptedData_decompressData(d.get()), ERR_ENC_DATA_STATUS);

    // Incompressible data with option 2: nothing changes.
    EncDataPtr r = newDoc("application/pdf");
    const std::string noise = randomBytes(5000, 3);
    ASSERT_EQ(tencEncryptedData_AppendData(r.get(), noise.data(), static_cast<long>(noise.size())), ERR_OK);
    // The property count is taken now, so the test can show that an unsuccessful compression adds
    // none.
    const int props = r->encProperties.nEncryptionProperties;
    // Noise does not shrink, so with "smaller" the data, the status, the MIME type and the
    // properties all stay as they were.
    ASSERT_EQ(tencEncryptedData_compressData(r.get(), TENC_COMPRESS_SMALLER), ERR_OK);
    EXPECT_EQ(r->nDataStatus, TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED);
    EXPECT_STREQ(r->szMimeType, "application/pdf");
    EXPECT_EQ(r->encProperties.nEncryptionProperties, props);
    EXPECT_EQ(memBufText(r->mbufEncryptedData), noise);
}

TEST_F(EncTest, CompressionOfSeveralMegabytesOfNoise) {
    // More than the input plus 2048 bytes: zlib's bound is needed.
    const std::string noise = randomBytes(5 << 20, 4);
    EncDataPtr d = newDoc();
    ASSERT_EQ(tencEncryptedData_AppendData(d.get(), noise.data(), static_cast<long>(noise.size())), ERR_OK);
    // "Always" keeps the compressed form even when it is larger than the input, as checked next.
    ASSERT_EQ(tencEncryptedData_compressData(d.get(), TENC_COMPRESS_ALWAYS), ERR_OK);
    EXPECT_GT(d->mbufEncryptedData.nLen, static_cast<long>(noise.size()));
    ASSERT_EQ(tencEncryptedData_decompressData(d.get()), ERR_OK);
    EXPECT_EQ(memBufText(d->mbufEncryptedData), noise);
}

TEST_F(EncTest, ForgedOrMissingOriginalSizeStopsDecompression) {
    // Sizes above and below the true 100000 by one, far too large, negative, empty, blank, with an
    // exponent, or with a space inside; nullptr stands for a missing property.
    for (const char* size :
         std::vector<const char*>{"99999999999", "100001", "99999", "-1", "", " ", "1e5", "1 0", nullptr}) {
        EncDataPtr d = newDoc();
        const std::string text(100000, 'z');
        ASSERT_EQ(tencEncryptedData_AppendData(d.get(), text.data(), static_cast<long>(text.size())), ERR_OK);
        ASSERT_EQ(tencEncryptedData_compressData(d.get(), TENC_COMPRESS_ALWAYS), ERR_OK);
        const std::string compressed = memBufText(d->mbufEncryptedData);
        TEncEncryptionProperty* p = tencEncryptedData_FindEncryptionPropertyByName(d.get(), "OriginalSize");
        // A given size replaces the content. Otherwise the property is renamed, so no OriginalSize
        // is found.
        if (size)
            tencEncryptionProperty_SetContent(p, size);
        else
            tencEncryptionProperty_SetName(p, "Other");
        // Decompression needs the recorded size to equal the inflated length exactly. Otherwise it
        // is refused, and the status and compressed bytes stay.
        EXPECT_EQ(tencEncryptedData_decompressData(d.get()), ERR_DECOMPRESS) << (size ? size : "none");
        EXPECT_EQ(d->nDataStatus, TENC_DATA_STATUS_UNENCRYPTED_AND_COMPRESSED);
        EXPECT_EQ(memBufText(d->mbufEncryptedData), compressed);
    }
}

// ------------------------------------------------------------------ round trips

struct RoundTripCase {
    // The payload length in bytes.
    size_t size;
    // The bytes that end the payload.
    std::string tail;
    // The compression option passed to encryption.
    int option;
};

// A readable name for a case in failure messages, with its tail shown in hex.
std::string describe(const RoundTripCase& c) {
    return std::to_string(c.size) + " bytes, tail " + toHex(c.tail) + ", option " + std::to_string(c.option);
}

std::string payloadFor(const RoundTripCase& c, unsigned seed) {
    std::string p = randomBytes(c.size, seed);
    // The tail replaces the last bytes of the payload. The check keeps p.size() - c.tail.size()
    // from wrapping below zero.
    if (c.tail.size() <= p.size()) p.replace(p.size() - c.tail.size(), c.tail.size(), c.tail);
    return p;
}

TEST_F(EncPkiTest, InMemoryRoundTripsOverSizesTailsAndCompression) {
    // The sizes sit around the 16-byte block and the 4096-byte boundary, plus one of 1 MiB.
    const std::vector<size_t> sizes = {0, 1, 15, 16, 17, 4095, 4096, 4097, 10000, 1 << 20};
    const std::vector<std::string> tails = {"", std::string("\x01", 1), std::string("\x00\x02", 2),
                                            std::string(16, '\x10')};
    unsigned seed = 10;
    for (size_t size : sizes) {
        for (const std::string& tail : tails) {
            // A tail longer than the payload cannot end it.
            if (tail.size() > size) continue;
            for (int option : {TENC_COMPRESS_ALWAYS, TENC_COMPRESS_NEVER, TENC_COMPRESS_SMALLER}) {
                const RoundTripCase c{size, tail, option};
                // Half of each size compresses well, half does not.
                std::string plain = payloadFor(c, ++seed);
                // On odd seeds the first half becomes 'x', so each option meets both compressible
                // and incompressible data.
                if (seed % 2) std::fill(plain.begin(), plain.begin() + static_cast<long>(plain.size() / 2), 'x');
                EncDataPtr d = newDoc("application/octet-stream");
                addRecipient(d.get(), "signer2048");
                ASSERT_EQ(tencEncryptedData_AppendData(d.get(), plain.data(), static_cast<long>(plain.size())), ERR_OK);
                ASSERT_EQ(tencEncryptedData_encryptData(d.get(), option), ERR_OK) << describe(c);
                const std::string xml = writeXml(d.get());
                // The written XML is decrypted with the recipient's private key, and decompressed
                // if needed.
                ASSERT_EQ(decryptWritten(xml, "signer2048"), plain) << describe(c);
                // Every written document records the original size.
                ParsedEncDoc parsed = parseEncDoc(xml);
                ASSERT_NE(parsed.property("OriginalSize"), nullptr) << describe(c);
                // OriginalSize is the plain length even when the payload was compressed.
                EXPECT_EQ(parsed.property("OriginalSize")->content, std::to_string(size));
            }
        }
    }
}

TEST_F(EncPkiTest, RecipientKeysOf1024To4096Bits) {
    // The wrapped key is as long as the RSA modulus in bytes: 1024 / 8 = 128, up to 4096 / 8 =
    // 512.
    const std::vector<std::pair<std::string, int>> recipients = {
        {"signer1024", 128}, {"signer2048", 256}, {"recipient3072", 384}, {"signer4096", 512}};
    EncDataPtr d = newDoc("text/plain");
    int i = 0;
    // The keys get ids K0 to K3, in the same order as the list.
    for (const auto& r : recipients) addRecipient(d.get(), r.first, ("K" + std::to_string(i++)).c_str());
    const std::string plain = "for four recipients";
    ASSERT_EQ(tencEncryptedData_AppendData(d.get(), plain.data(), static_cast<long>(plain.size())), ERR_OK);
    ASSERT_EQ(tencEncryptedData_encryptData(d.get(), TENC_COMPRESS_SMALLER), ERR_OK);
    const std::string xml = writeXml(d.get());
    ParsedEncDoc parsed = parseEncDoc(xml);
    ASSERT_EQ(parsed.keys.size(), recipients.size());
    for (size_t k = 0; k < recipients.size(); ++k) {
        EXPECT_EQ(static_cast<int>(parsed.keys[k].wrapped.size()), recipients[k].second) << recipients[k].first;
        EXPECT_EQ(decryptWritten(xml, recipients[k].first, k), plain) << recipients[k].first;
    }
    // A key can be found by its certificate's common name; recipient3072's is "Recipient 3072".
    EXPECT_STREQ(tencEncryptedData_FindEncryptedKeyByCN(d.get(), "Recipient 3072")->szId, "K2");
    EXPECT_EQ(tencEncryptedData_FindEncryptedKeyByCN(d.get(), "Nobody"), nullptr);
}

TEST_F(EncPkiTest, EveryRecipientWrapsTheDocumentsOneTransportKey) {
    EncDataPtr d = newDoc();
    // The key is fixed before any recipient is added, so every recipient wraps that same key.
    fixTransportKey(d.get(), kKey, kIv);
    addRecipient(d.get(), "signer4096", "K0");
    addRecipient(d.get(), "signer1024", "K1");
    // Adding recipients leaves the document's key and IV as they were.
    EXPECT_EQ(memBufText(d->mbufTransportKey), kKey);
    EXPECT_EQ(std::memcmp(d->initVector, kIv.data(), 16), 0);
    EvpPkeyOwner k0 = pkiKey("signer4096.key"), k1 = pkiKey("signer1024.key");
    // Each recipient's private key unwraps the same 16-byte key.
    EXPECT_EQ(unwrapKey(k0.get(), memBufText(d->arrEncryptedKeys[0]->mbufTransportKey)), kKey);
    EXPECT_EQ(unwrapKey(k1.get(), memBufText(d->arrEncryptedKeys[1]->mbufTransportKey)), kKey);
    // The first recipient of a new document makes its transport key.
    EncDataPtr fresh = newDoc();
    addRecipient(fresh.get(), "signer2048");
    // In a document without a transport key, adding the first recipient creates one.
    EXPECT_EQ(fresh->nKeyStatus, TENC_KEY_STATUS_INITIALIZED);
    EvpPkeyOwner k2 = pkiKey("signer2048.key");
    EXPECT_EQ(unwrapKey(k2.get(), memBufText(fresh->arrEncryptedKeys[0]->mbufTransportKey)),
              memBufText(fresh->mbufTransportKey));
}

TEST_F(EncPkiTest, KeysThatCannotWrapAreRefused) {
    EncDataPtr d = newDoc();
    X509Owner ec = pkiCert("ec.pem");
    TEncEncryptedKey* k = nullptr;
    // The EC certificate has no RSA key to wrap with, so it is refused with ERR_PUBKEY_READ.
    EXPECT_EQ(tencEncryptedKey_new(d.get(), &k, ec.release(), nullptr, "K0", nullptr, nullptr, nullptr),
              ERR_PUBKEY_READ);
    X509Owner big = pkiCert("signer4096.pem");
    unsigned char small[256];
    int len = sizeof(small);
    // A 4096-bit key wraps into 512 bytes, more than the 256-byte buffer, so the call is refused
    // and the length set to 0.
    EXPECT_EQ(tencEncryptWithCert(big.get(), reinterpret_cast<const unsigned char*>(kKey.data()), 16, small, &len),
              ERR_BUF_LEN);
    EXPECT_EQ(len, 0);
}

// ------------------------------------------------------------------ independent check with openssl

// The plain text as the cipher value holds it: the payload, the fill and the
// PKCS#7 block of in-memory encryption.
std::string withMemoryFill(const std::string& p) {
    std::string s = p;
    // For example, 20 bytes give r = 4, then 11 zeros and a 0x0C byte make 32, and the 0x10 block
    // makes 48. A multiple of 16 gets only the 0x10 block.
    const size_t r = p.size() % 16;
    if (r) s += std::string(15 - r, '\0') + static_cast<char>(16 - r);
    return s + std::string(16, '\x10');
}

// ... and of file encryption.
std::string withFileFill(const std::string& p) {
    // File encryption fills only the last, partial 4096-byte chunk; an exact multiple of 4096 gets
    // no fill at all.
    const size_t tail = p.size() % 4096;
    if (tail == 0) return p;
    // d runs from 1 to 16: the d - 1 zeros and the byte d complete the last 16-byte block.
    const size_t d = 16 - tail % 16;
    std::string s = p + std::string(d - 1, '\0') + static_cast<char>(d);
    // The 0x10 block is added unless the fill completes a 4096-byte chunk. So 4095 ends in one
    // 0x01, 4081 in 14 zeros and 0x0F, and 10000 (tail 1808) in 15 zeros, 0x10 and then the block.
    if (tail + d != 4096) s += std::string(16, '\x10');
    return s;
}

// Unwraps the key with `openssl pkeyutl -decrypt` and deciphers with
// `openssl enc -d -aes-128-cbc -nopad`.
std::string opensslDecrypt(const TempDir& dir, const std::string& xml, size_t keyIdx, const std::string& recipient) {
    ParsedEncDoc p = parseEncDoc(xml);
    // The wrapped key is written to a file for openssl to read.
    writeFile(dir.file("wrapped.bin"), p.keys.at(keyIdx).wrapped);
    // pkeyutl uses its default RSA padding, PKCS#1 v1.5, which matches the key method the
    // recipients were given.
    CommandResult r = runCommand("openssl pkeyutl -decrypt -inkey " + shellQuote(pkiPath(recipient + ".key")) +
                                 " -in " + shellQuote(dir.file("wrapped.bin")) + " -out " +
                                 shellQuote(dir.file("tk.bin")));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string tk = readFile(dir.file("tk.bin"));
    EXPECT_EQ(tk.size(), 16u);
    EXPECT_GE(p.payload.size(), 16u);
    // The first 16 payload bytes are the IV; only the rest is cipher text.
    writeFile(dir.file("ct.bin"), p.payload.substr(16));
    // -nopad keeps openssl from removing anything, so the output carries the fill exactly as
    // withMemoryFill or withFileFill predicts.
    r = runCommand("openssl enc -d -aes-128-cbc -nopad -K " + toHex(tk) + " -iv " + toHex(p.payload.substr(0, 16)) +
                   " -in " + shellQuote(dir.file("ct.bin")) + " -out " + shellQuote(dir.file("pt.bin")));
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(dir.file("pt.bin"));
}

TEST_F(EncPkiTest, OpensslDecryptsWhatTheLibraryWrites) {
    TempDir dir;
    const std::vector<std::string> recipients = {"signer1024", "signer2048", "recipient3072", "signer4096"};
    // Sizes below one block, at 20 and 32, just under 4096, and over two chunks.
    for (size_t size : {1u, 20u, 32u, 4095u, 10000u}) {
        const std::string plain = randomBytes(size, static_cast<unsigned>(size));
        EncDataPtr d = newDoc();
        for (size_t i = 0; i < recipients.size(); ++i)
            addRecipient(d.get(), recipients[i], ("K" + std::to_string(i)).c_str());
        ASSERT_EQ(tencEncryptedData_AppendData(d.get(), plain.data(), static_cast<long>(plain.size())), ERR_OK);
        ASSERT_EQ(tencEncryptedData_encryptData(d.get(), TENC_COMPRESS_NEVER), ERR_OK);
        const std::string xml = writeXml(d.get());
        for (size_t i = 0; i < recipients.size(); ++i)
            EXPECT_EQ(opensslDecrypt(dir, xml, i, recipients[i]), withMemoryFill(plain)) << size << recipients[i];

        // The same through streaming file encryption.
        EncDataPtr f = newDoc();
        addRecipient(f.get(), "recipient3072");
        writeFile(dir.file("in.bin"), plain);
        // In streaming encryption the cipher text goes straight to the output file, and the fill
        // is laid out per 4096-byte chunk.
        ASSERT_EQ(tencEncryptFile(f.get(), dir.file("in.bin").c_str(), dir.file("out.xml").c_str(), nullptr), ERR_OK);
        EXPECT_EQ(opensslDecrypt(dir, readFile(dir.file("out.xml")), 0, "recipient3072"), withFileFill(plain)) << size;
    }
}

// ------------------------------------------------------------------ streaming file encryption

// Encrypts `plain` from a file with the fixed key and IV; returns the
// document written.
std::string encryptFileFixed(const TempDir& dir, const std::string& plain, const char* mime = nullptr) {
    EncDataPtr d = newDoc();
    fixTransportKey(d.get(), kKey, kIv);
    writeFile(dir.file("in.bin"), plain);
    EXPECT_EQ(tencEncryptFile(d.get(), dir.file("in.bin").c_str(), dir.file("out.xml").c_str(), mime), ERR_OK);
    // Streaming leaves the document's own data alone: its status stays uninitialised and the
    // buffer empty.
    EXPECT_EQ(d->nDataStatus, TENC_DATA_STATUS_UNINITIALIZED);
    EXPECT_EQ(d->mbufEncryptedData.nLen, 0);
    return readFile(dir.file("out.xml"));
}

TEST_F(EncTest, FileLayoutsOf100_4095_4096And10000Bytes) {
    TempDir dir;
    const std::string pkcs(16, '\x10');
    struct Case {
        size_t size;
        std::string fill;
        size_t cipherLen;
    };
    // 100 bytes get 12 fill bytes and the block (128); 4095 gets one 0x01 (4096); 4096 and 8192
    // get nothing; 10000 gets 16 and the block (10032); 4081 gets 15 (4096).
    const std::vector<Case> cases = {
        {100, std::string(11, '\0') + "\x0c" + pkcs, 128},
        {4095, "\x01", 4096},
        {4096, "", 4096},
        {10000, std::string(15, '\0') + "\x10" + pkcs, 10032},
        {4081, std::string(14, '\0') + "\x0f", 4096},
        {8192, "", 8192},
    };
    for (const Case& c : cases) {
        const std::string plain = randomBytes(c.size, static_cast<unsigned>(c.size));
        const std::string xml = encryptFileFixed(dir, plain, "text/plain");
        ParsedEncDoc p = parseEncDoc(xml);
        // The payload is the IV followed by cipher text of the expected length.
        ASSERT_EQ(p.payload.size(), 16 + c.cipherLen) << c.size;
        EXPECT_EQ(p.payload, kIv + aesCbc(kKey, kIv, plain + c.fill, true)) << c.size;
        // Lines of 64 characters, each ended by a line break.
        for (size_t pos = 0; pos < p.cipherText.size();) {
            const size_t nl = p.cipherText.find('\n', pos);
            ASSERT_NE(nl, std::string::npos) << c.size;
            if (nl + 1 < p.cipherText.size()) {
                EXPECT_EQ(nl - pos, 64u) << c.size;
            }
            EXPECT_LE(nl - pos, 64u);
            pos = nl + 1;
        }
        ASSERT_NE(p.property("OriginalSize"), nullptr);
        EXPECT_EQ(p.property("OriginalSize")->content, std::to_string(c.size));
        EXPECT_EQ(p.property("OriginalMimeType")->content, "text/plain");
        // Filename is the input's name without its directory.
        EXPECT_EQ(p.property("Filename")->content, "in.bin");
        // In memory, the recorded size gives the exact bytes back.
        EncDataPtr d = toEncData(p);
        // In memory, the recorded OriginalSize removes the file fill, so the exact bytes come
        // back.
        ASSERT_EQ(tencEncryptedData_decrypt_withKey(d.get(), reinterpret_cast<const unsigned char*>(kKey.data()), 16),
                  ERR_OK);
        EXPECT_EQ(memBufText(d->mbufEncryptedData), plain) << c.size;
    }
}

TEST_F(EncTest, EmptyFileIsAnEmptyCipherValueAndDecryptsToNothing) {
    TempDir dir;
    const std::string xml = encryptFileFixed(dir, "");
    // An empty input gives an empty CipherValue, with no IV either.
    EXPECT_NE(xml.find("<tenc:CipherValue></tenc:CipherValue>"), std::string::npos) << xml;
    ParsedEncDoc p = parseEncDoc(xml);
    EXPECT_EQ(p.property("OriginalSize")->content, "0");
    // No MIME type was given, so no OriginalMimeType is recorded.
    EXPECT_EQ(p.property("OriginalMimeType"), nullptr);
    EncDataPtr d = toEncData(p);
    ASSERT_EQ(tencEncryptedData_decrypt_withKey(d.get(), reinterpret_cast<const unsigned char*>(kKey.data()), 16),
              ERR_OK);
    EXPECT_EQ(d->mbufEncryptedData.nLen, 0);
}

TEST_F(EncPkiTest, FileRoundTripsOverSizesAndTails) {
    TempDir dir;
    unsigned seed = 100;
    for (size_t size : {1u, 15u, 16u, 17u, 4080u, 4081u, 4095u, 4096u, 4097u, 10000u, 10001u, 65536u, 65537u,
                        (1u << 20) + 5u}) {
        for (const std::string& tail : {std::string(), std::string("\x01", 1), std::string("\x00\x02", 2),
                                        std::string(16, '\x10')}) {
            if (tail.size() > size) continue;
            // The option field has no part in file encryption.
            const std::string plain = payloadFor({size, tail, 1}, ++seed);
            EncDataPtr d = newDoc();
            addRecipient(d.get(), "signer1024");
            writeFile(dir.file("in.bin"), plain);
            ASSERT_EQ(tencEncryptFile(d.get(), dir.file("in.bin").c_str(), dir.file("out.xml").c_str(), nullptr),
                      ERR_OK);
            EXPECT_EQ(decryptWritten(readFile(dir.file("out.xml")), "signer1024"), plain)
                << size << " " << toHex(tail);
        }
    }
}

TEST_F(EncTest, InputFromAPipeGivesTheSameDocument) {
    TempDir dir;
    // The input spans three full chunks and one partial chunk.
    const std::string plain = randomBytes(3 * 4096 + 1000, 7);
    const std::string expected = encryptFileFixed(dir, plain);
    const std::string fifo = dir.file("pipe");
    // A FIFO has no size known in advance, and each read may return only part of what is asked
    // for.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer delivers the bytes in small, uneven pieces.
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until a reader opens it, which is why the writer runs
        // in its own thread.
        int fd = open(fifo.c_str(), O_WRONLY);
        for (size_t off = 0; fd >= 0 && off < plain.size();) {
            // 777-byte pieces never line up with the 4096-byte chunks.
            const size_t n = std::min<size_t>(plain.size() - off, 777);
            if (write(fd, plain.data() + off, n) != static_cast<ssize_t>(n)) break;
            off += n;
            usleep(200);
        }
        if (fd >= 0) close(fd);
    });
    EncDataPtr d = newDoc();
    fixTransportKey(d.get(), kKey, kIv);
    const int rc = tencEncryptFile(d.get(), fifo.c_str(), dir.file("piped.xml").c_str(), nullptr);
    // The thread is joined before any assertion; a joinable std::thread destroyed on an early
    // return would terminate the program.
    writer.join();
    ASSERT_EQ(rc, ERR_OK);
    std::string piped = readFile(dir.file("piped.xml"));
    // Only the file name differs.
    const std::string from = ">in.bin<", to = ">pipe<";
    // Only the Filename content differs, so it is set back to "in.bin" before the whole documents
    // are compared.
    piped.replace(piped.find(to), to.size(), from);
    EXPECT_EQ(piped, expected);
}

TEST_F(EncTest, FileEncryptionChecksAndLeavesNothingBehind) {
    TempDir dir;
    writeFile(dir.file("in.bin"), "data");
    EncDataPtr d = newDoc();
    // Unlike in-memory encryption, file encryption refuses to run without a transport key.
    EXPECT_EQ(tencEncryptFile(d.get(), dir.file("in.bin").c_str(), dir.file("o.xml").c_str(), nullptr),
              ERR_TRANSPORT_KEY_NOT_READY);
    fixTransportKey(d.get(), kKey, kIv);
    // A missing input is a read error.
    EXPECT_EQ(tencEncryptFile(d.get(), dir.file("none.bin").c_str(), dir.file("o.xml").c_str(), nullptr),
              ERR_FILE_READ);
    // A missing output directory is a write error.
    EXPECT_EQ(tencEncryptFile(d.get(), dir.file("in.bin").c_str(), dir.file("no/o.xml").c_str(), nullptr),
              ERR_FILE_WRITE);
    // Never over the input, whatever name it goes by.
    ASSERT_EQ(symlink(dir.file("in.bin").c_str(), dir.file("alias.bin").c_str()), 0);
    // An output that is a symlink to the input, or the input itself, is refused with a write
    // error.
    EXPECT_EQ(tencEncryptFile(d.get(), dir.file("in.bin").c_str(), dir.file("alias.bin").c_str(), nullptr),
              ERR_FILE_WRITE);
    EXPECT_EQ(tencEncryptFile(d.get(), dir.file("in.bin").c_str(), dir.file("in.bin").c_str(), nullptr),
              ERR_FILE_WRITE);
    // The refusals left the input untouched.
    EXPECT_EQ(readFile(dir.file("in.bin")), "data");
    // A directory as input: a read error, and no output.
    mkdir(dir.file("sub").c_str(), 0700);
    // A directory given as input is a read error.
    EXPECT_EQ(tencEncryptFile(d.get(), dir.file("sub").c_str(), dir.file("o.xml").c_str(), nullptr), ERR_FILE_READ);
    // No output or temporary file is left behind by any of the failures above.
    EXPECT_EQ(runCommand("ls -A " + shellQuote(dir.path())).out, "alias.bin\nin.bin\nsub\n");
    // Once the document holds data of its own, file encryption is refused with
    // ERR_ENC_DATA_STATUS.
    ASSERT_EQ(tencEncryptedData_AppendData(d.get(), "x", 1), ERR_OK);
    EXPECT_EQ(tencEncryptFile(d.get(), dir.file("in.bin").c_str(), dir.file("o.xml").c_str(), nullptr),
              ERR_ENC_DATA_STATUS);
    EXPECT_EQ(tencEncryptFile(nullptr, "a", "b", nullptr), ERR_NULL_PARAM);
}

TEST_F(EncTest, FilenamePropertyHoldsNoDirectories) {
    TempDir dir;
    mkdir(dir.file("secret").c_str(), 0700);
    writeFile(dir.file("secret/report.txt"), "abc");
    EncDataPtr d = newDoc();
    fixTransportKey(d.get(), kKey, kIv);
    ASSERT_EQ(tencEncryptFile(d.get(), dir.file("secret/report.txt").c_str(), dir.file("o.xml").c_str(), "text/plain"),
              ERR_OK);
    // The Filename property keeps only the base name.
    EXPECT_EQ(propContent(d.get(), "Filename"), "report.txt");
    const std::string xml = readFile(dir.file("o.xml"));
    // The directory name appears nowhere in the written document.
    EXPECT_EQ(xml.find("secret"), std::string::npos);
}

}  // namespace
