// Helpers of the encryption tests: a small, independent reader of written
// encrypted documents (libxml2's tree parser, nothing of the library's own
// reading), Base64 and RSA key unwrapping with OpenSSL directly.
#ifndef TESSARK_TESTS_ENC_TEST_SUPPORT_H
#define TESSARK_TESTS_ENC_TEST_SUPPORT_H

#include <tessark/tessark.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tsrktest {

// Lets EncDataPtr release the object with the library's own free function.
struct EncDataFree {
    void operator()(TEncEncryptedData* p) const { tencEncryptedData_free(p); }
};
using EncDataPtr = std::unique_ptr<TEncEncryptedData, EncDataFree>;

// A buffer with no memory gives "", so an empty buffer and a missing one look the same.
inline std::string memBufText(const TessarkMemBuf& b) {
    return b.pMem ? std::string(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen)) : std::string();
}

// Base64 text (line breaks allowed) to bytes; throws on bad input.
inline std::string base64Decode(const std::string& text) {
    // The context is freed on every path, including the throw below.
    std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX*)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    // Decoded Base64 is at most three quarters of its text, so the input size already bounds the
    // output. The extra 16 bytes are slack, and the string is cut to the real length below.
    std::string out(text.size() + 16, '\0');
    int n = 0, m = 0;
    EVP_DecodeInit(ctx.get());
    // EVP_DecodeUpdate returns a negative value on characters outside Base64 and skips line
    // breaks. EVP_DecodeFinal writes any remaining bytes after the n already written.
    if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n,
                         reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + n, &m) < 0)
        throw std::runtime_error("bad Base64");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Writes the high nibble first, in lower case, so byte 0xAB becomes "ab" and an empty input gives
// "".
inline std::string toHex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// The transport key in clear, unwrapped with the recipient's private key.
inline std::string unwrapKey(EVP_PKEY* key, const std::string& wrapped) {
    // The context is freed on every path, including the throws.
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    size_t n = 0;
    // Two calls are needed: the first, with a null output, only reports the largest possible size
    // in n. The second decrypts, and n then shrinks to the real key length once the PKCS#1 v1.5
    // padding is removed.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(wrapped.data()),
                         wrapped.size()) <= 0)
        throw std::runtime_error("cannot unwrap the transport key");
    std::string out(n, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n,
                         reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()) <= 0)
        throw std::runtime_error("cannot unwrap the transport key");
    out.resize(n);
    return out;
}

// AES-128-CBC without padding over whole blocks, for expected values.
inline std::string aesCbc(const std::string& key, const std::string& iv, const std::string& data, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // 32 bytes beyond the input leave room for what the cipher writes. The string is cut to n + m
    // afterwards.
    std::string out(data.size() + 32, '\0');
    int n = 0, m = 0;
    if (!EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
        !EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + n, &m))
        throw std::runtime_error("AES failed");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// What one written document holds, as the test reader found it.
struct ParsedEncDoc {
    std::string id, type, mimeType, method;
    struct Key {
        std::string id, recipient, method, keyName, carriedKeyName, certBase64;
        std::string wrapped;  // the encrypted transport key
    };
    std::vector<Key> keys;
    // Tells a missing CipherValue apart from an empty one, since payload is "" in both cases.
    bool hasCipherValue = false;
    std::string cipherText;  // the data's cipher value text as written
    std::string payload;     // ... decoded
    struct Property {
        std::string id, target, name, content;
        // Tell a missing attribute from an empty one. toEncData passes null for missing ones and
        // keeps empty strings as they are.
        bool hasId = false, hasTarget = false, hasName = false;
    };
    std::string propertiesId;
    std::vector<Property> properties;

    // The first property with that Name, or null when none has it.
    const Property* property(const std::string& name) const {
        for (const auto& p : properties)
            if (p.name == name) return &p;
        return nullptr;
    }
};

namespace encdetail {
// xmlGetProp returns an allocated copy, freed here after copying. A missing attribute gives ""
// with *present false.
inline std::string attr(xmlNode* n, const char* name, bool* present = nullptr) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (present) *present = v != nullptr;
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}
// Returns the text of the node and all its descendants, joined.
inline std::string text(xmlNode* n) {
    xmlChar* v = xmlNodeGetContent(n);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}
// Matches the local name only; namespaces and prefixes are not checked.
inline bool is(xmlNode* n, const char* local) {
    return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}
// Looks at direct children only, and returns the first match.
inline xmlNode* child(xmlNode* n, const char* local) {
    for (xmlNode* c = n->children; c; c = c->next)
        if (is(c, local)) return c;
    return nullptr;
}
}  // namespace encdetail

// Parses a written document; throws when it is not well-formed XML.
inline ParsedEncDoc parseEncDoc(const std::string& xml) {
    using namespace encdetail;
    // XML_PARSE_NONET forbids network access while parsing. The two other flags keep libxml2 from
    // printing errors and warnings; failure shows only as a null document.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "enc.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) throw std::runtime_error("not well-formed XML");
    ParsedEncDoc out;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // Anything but an EncryptedData root is rejected, and the exception reaches the test.
    if (!root || !is(root, "EncryptedData")) throw std::runtime_error("no EncryptedData root");
    out.id = attr(root, "Id");
    out.type = attr(root, "Type");
    out.mimeType = attr(root, "MimeType");
    // Only direct children of the root are scanned. A repeated EncryptionMethod overwrites the
    // earlier method.
    for (xmlNode* c = root->children; c; c = c->next) {
        if (is(c, "EncryptionMethod")) out.method = attr(c, "Algorithm");
        if (is(c, "KeyInfo")) {
            for (xmlNode* k = c->children; k; k = k->next) {
                // Only EncryptedKey children of KeyInfo become keys, in document order.
                if (!is(k, "EncryptedKey")) continue;
                ParsedEncDoc::Key key;
                key.id = attr(k, "Id");
                key.recipient = attr(k, "Recipient");
                if (xmlNode* m = child(k, "EncryptionMethod")) key.method = attr(m, "Algorithm");
                if (xmlNode* ki = child(k, "KeyInfo")) {
                    if (xmlNode* kn = child(ki, "KeyName")) key.keyName = text(kn);
                    if (xmlNode* xd = child(ki, "X509Data"))
                        if (xmlNode* xc = child(xd, "X509Certificate")) key.certBase64 = text(xc);
                }
                if (xmlNode* cd = child(k, "CipherData"))
                    if (xmlNode* cv = child(cd, "CipherValue")) key.wrapped = base64Decode(text(cv));
                if (xmlNode* ck = child(k, "CarriedKeyName")) key.carriedKeyName = text(ck);
                out.keys.push_back(key);
            }
        }
        // cipherText keeps the written text, including any line breaks, while payload holds its
        // decoded bytes.
        if (is(c, "CipherData")) {
            if (xmlNode* cv = child(c, "CipherValue")) {
                out.hasCipherValue = true;
                out.cipherText = text(cv);
                out.payload = base64Decode(out.cipherText);
            }
        }
        // If several EncryptionProperties elements occur, the last Id wins and all their
        // properties are appended to one list.
        if (is(c, "EncryptionProperties")) {
            out.propertiesId = attr(c, "Id");
            for (xmlNode* p = c->children; p; p = p->next) {
                if (!is(p, "EncryptionProperty")) continue;
                ParsedEncDoc::Property prop;
                prop.id = attr(p, "Id", &prop.hasId);
                prop.target = attr(p, "Target", &prop.hasTarget);
                prop.name = attr(p, "Name", &prop.hasName);
                prop.content = text(p);
                out.properties.push_back(prop);
            }
        }
    }
    return out;
}

// A document object as the reader would build it from a written one:
// encrypted payload (status 4 when the MIME type marks compressed data, else
// 3), the file's properties only, no transport key.
inline EncDataPtr toEncData(const ParsedEncDoc& p) {
    TEncEncryptedData* raw = nullptr;
    // Empty parsed strings are passed as null, so attributes absent from the written document stay
    // absent in the object.
    if (tencEncryptedData_new(&raw, TENC_XMLNS_XMLENC, nullptr, p.id.empty() ? nullptr : p.id.c_str(),
                              p.type.empty() ? nullptr : p.type.c_str(),
                              p.mimeType.empty() ? nullptr : p.mimeType.c_str()) != ERR_OK)
        throw std::runtime_error("tencEncryptedData_new failed");
    EncDataPtr d(raw);
    // Drops any version info the new object carries, so its property list holds only the
    // properties copied below.
    tencMetaInfo_deleteVersionInfo(d.get());
    for (const auto& prop : p.properties) {
        TEncEncryptionProperty* ep = nullptr;
        if (tencEncryptionProperty_new(d.get(), &ep, prop.hasId ? prop.id.c_str() : nullptr,
                                       prop.hasTarget ? prop.target.c_str() : nullptr,
                                       prop.hasName ? prop.name.c_str() : nullptr, prop.content.c_str()) != ERR_OK)
            throw std::runtime_error("tencEncryptionProperty_new failed");
    }
    // The decoded cipher value becomes the object's encrypted data; the transport key stays unset.
    if (tsrkMemAssignData(&d->mbufEncryptedData, p.payload.data(), static_cast<long>(p.payload.size())) != ERR_OK)
        throw std::runtime_error("tsrkMemAssignData failed");
    // Status is chosen by exact comparison with the compressed MIME type. Any other value,
    // including an empty one, gives the not-compressed status.
    d->nDataStatus = p.mimeType == TENC_MIME_TYPE_ZIP ? TENC_DATA_STATUS_ENCRYPTED_AND_COMPRESSED
                                                      : TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED;
    return d;
}

// Fixes the transport key and IV of a new document (before its recipients'
// keys are added), so that what it writes can be compared byte for byte.
inline void fixTransportKey(TEncEncryptedData* d, const std::string& key, const std::string& iv) {
    // ASSERTs in a void function return early, leaving the object unchanged if key or iv is not 16
    // bytes.
    ASSERT_EQ(key.size(), 16u);
    ASSERT_EQ(iv.size(), 16u);
    ASSERT_EQ(tsrkMemAssignData(&d->mbufTransportKey, key.data(), 16), ERR_OK);
    // initVector takes exactly 16 bytes, the size checked above.
    std::memcpy(d->initVector, iv.data(), 16);
    d->nKeyStatus = TENC_KEY_STATUS_INITIALIZED;
}

}  // namespace tsrktest

#endif
