// Reading encrypted documents: the in-memory reader and streaming decryption
// with a private key give back exactly what the writers wrote, in every
// variant, and agree with each other; hostile or damaged documents fail in
// both, and a failed decryption leaves no output file behind.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "EncTestSupport.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

// The same seed gives the same bytes, so a failing case reproduces. Each byte is the low 8 bits of
// one mt19937 output.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// True for any existing path, file or directory. Any stat failure counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// No file of the directory but the given ones (no temporary file left).
std::vector<std::string> filesIn(const std::string& dir) {
    // ls -A lists dot files but not . and ..; each line that ends in LF becomes one entry, and
    // text after the last LF is dropped.
    CommandResult r = runCommand("ls -A " + shellQuote(dir));
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < r.out.size(); ++i)
        if (r.out[i] == '\n') {
            out.push_back(r.out.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// Turns the library's error entries into "code assertion; " text for failure messages, then clears
// them so the next check starts empty.
std::string errorsText() {
    std::string out;
    // getErrorInfo returns null when no entry is left, which ends the loop.
    while (ErrorInfo* e = getErrorInfo())
        out += std::to_string(e->code) + " " + (e->assertion ? e->assertion : "") + "; ";
    clearErrors();
    return out;
}

// Inserts `what` after the last occurrence of `after`.
std::string insertAfterLast(const std::string& s, const std::string& after, const std::string& what) {
    // at is the index just past the last match of after, so what is inserted directly behind it.
    const size_t at = s.rfind(after) + after.size();
    return s.substr(0, at) + what + s.substr(at);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains from, such as "A"
    // to "&#65;", is not replaced again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// How a test recipient appears in a document.
struct RecipientSpec {
    std::string pki;       // signer2048, recipient3072, ...
    // When false, addRecipients drops the certificate after the key entry is made, so the
    // recipient is known only by its wrapped key.
    bool withCert = true;  // the certificate stays in the document
    // Optional texts passed as they are to tencEncryptedKey_new; null ones are passed as null.
    const char* id = nullptr;
    const char* name = nullptr;
    const char* keyName = nullptr;
    const char* carried = nullptr;
};

// Every test needs the test PKI keys and certificates, and starts with the library's error stack
// empty.
class EncReader : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        clearErrors();
    }

    // XML Encryption namespace, AES-128 for the data, and default Id and Type. EXPECT is used
    // instead of ASSERT because gtest's ASSERT cannot be used in a function that returns a value.
    EncDataPtr newDoc(const char* mime = "application/octet-stream") {
        TEncEncryptedData* raw = nullptr;
        EXPECT_EQ(tencEncryptedData_new(&raw, TENC_XMLNS_XMLENC, TENC_ENC_METHOD_AES128, nullptr, nullptr, mime),
                  ERR_OK);
        // Taken into an owner at once, so the document is released even if a later check fails.
        EncDataPtr d(raw);
        EXPECT_EQ(tencEncryptedData_SetId_default(d.get()), ERR_OK);
        EXPECT_EQ(tencEncryptedData_SetType_default(d.get()), ERR_OK);
        return d;
    }

    void addRecipients(TEncEncryptedData* d, const std::vector<RecipientSpec>& to) {
        for (const RecipientSpec& r : to) {
            // release() hands the certificate to the key entry, so the X509Owner does not free it
            // as well.
            X509Owner cert = pkiCert(r.pki + ".pem");
            ASSERT_TRUE(cert);
            TEncEncryptedKey* k = nullptr;
            ASSERT_EQ(tencEncryptedKey_new(d, &k, cert.release(), TENC_ENC_METHOD_RSA1_5, r.id, r.name, r.keyName,
                                           r.carried),
                      ERR_OK)
                << errorsText();
            // The entry is created with the certificate, which is then freed and the pointer
            // cleared, so the written document carries no certificate for this recipient.
            if (!r.withCert) {
                X509_free(k->pCert);
                k->pCert = nullptr;
            }
        }
    }

    // A file encrypted by the streaming writer.
    std::string encryptFile(const std::string& plain, const std::vector<RecipientSpec>& to, const std::string& tag) {
        // Both files live in the fixture's directory. The plain file is removed afterwards, so
        // only the encrypted document remains.
        const std::string in = dir_.file(tag + ".plain"), out = dir_.file(tag + ".xml");
        writeFile(in, plain);
        EncDataPtr d = newDoc();
        addRecipients(d.get(), to);
        // The MIME type given here differs from the default that newDoc sets.
        EXPECT_EQ(tencEncryptFile(d.get(), in.c_str(), out.c_str(), "application/pdf"), ERR_OK) << errorsText();
        unlink(in.c_str());
        return out;
    }

    // A document encrypted in memory and written whole.
    std::string encryptInMemory(const std::string& plain, int compress, const std::vector<RecipientSpec>& to,
                                const std::string& tag, EncDataPtr* keep = nullptr) {
        EncDataPtr d = newDoc();
        addRecipients(d.get(), to);
        EXPECT_EQ(tencEncryptedData_AppendData(d.get(), plain.data(), static_cast<long>(plain.size())), ERR_OK);
        // compress is passed through, as TENC_COMPRESS_NEVER or TENC_COMPRESS_ALWAYS in these
        // tests.
        EXPECT_EQ(tencEncryptedData_encryptData(d.get(), compress), ERR_OK) << errorsText();
        const std::string out = dir_.file(tag + ".xml");
        EXPECT_EQ(tencGenEncryptedData_writeToFile(d.get(), out.c_str()), ERR_OK) << errorsText();
        // Hands the written document to the caller, which compares its fields with what the reader
        // returns.
        if (keep) *keep = std::move(d);
        return out;
    }

    // In-memory reading and decryption with the recipient's key file.
    int readAndDecrypt(const std::string& file, const std::string& pki, std::string& plain, bool withCert = true) {
        // Cleared first, so plain stays empty after any failure.
        plain.clear();
        TEncEncryptedData* raw = nullptr;
        int rc = tencSaxReadEncryptedData(&raw, file.c_str());
        EncDataPtr d(raw);
        // After a failed read the out pointer must still be null, leaving the owner nothing to
        // free.
        if (rc) {
            EXPECT_EQ(raw, nullptr);
            return rc;
        }
        EvpPkeyOwner key = pkiKey(pki + ".key");
        X509Owner cert = pkiCert(pki + ".pem");
        // With withCert false no certificate is passed, and the key has to find its wrapped key on
        // its own.
        rc = tencEncryptedData_decryptWithPrivateKey(d.get(), key.get(), withCert ? cert.get() : nullptr);
        // On success mbufEncryptedData holds the decrypted bytes in place of the encrypted ones.
        if (!rc) plain = memBufText(d->mbufEncryptedData);
        return rc;
    }

    // Streaming decryption with the recipient's key file into `out`.
    int streamDecrypt(const std::string& file, const std::string& pki, const std::string& out,
                      bool withCert = true) {
        // Key and certificate are loaded for this call only and freed when it returns.
        EvpPkeyOwner key = pkiKey(pki + ".key");
        X509Owner cert = pkiCert(pki + ".pem");
        return tencSaxReadDecryptFileWithKey(file.c_str(), out.c_str(), key.get(), withCert ? cert.get() : nullptr);
    }

    // Both readers give back `plain` from `file` for the recipient.
    void expectBothGive(const std::string& file, const std::string& pki, const std::string& plain,
                        bool withCert = true) {
        std::string got;
        ASSERT_EQ(readAndDecrypt(file, pki, got, withCert), ERR_OK) << errorsText();
        EXPECT_TRUE(got == plain) << "in memory: " << got.size() << " bytes, want " << plain.size();
        const std::string out = dir_.file("stream.out");
        // The old output is removed first, so a streaming success has to create the file itself.
        unlink(out.c_str());
        ASSERT_EQ(streamDecrypt(file, pki, out, withCert), ERR_OK) << errorsText();
        const std::string streamed = readFile(out);
        EXPECT_TRUE(streamed == plain) << "streamed: " << streamed.size() << " bytes, want " << plain.size();
        unlink(out.c_str());
    }

    // Both readers refuse `file` with `code`, and no output appears.
    void expectBothFail(const std::string& file, const std::string& pki, int code, const std::string& what) {
        SCOPED_TRACE(what);
        std::string got;
        clearErrors();
        EXPECT_EQ(readAndDecrypt(file, pki, got), code) << errorsText();
        const std::string out = dir_.file("refused.out");
        // Listed after the in-memory read, which writes no file, and before streaming, so anything
        // the stream leaves behind shows up as a difference.
        const auto before = filesIn(dir_.path());
        clearErrors();
        EXPECT_EQ(streamDecrypt(file, pki, out), code) << errorsText();
        EXPECT_FALSE(exists(out));
        EXPECT_EQ(filesIn(dir_.path()), before);
        clearErrors();
    }

    TempDir dir_;
};

// 0 and 1 MiB, plus sizes on and next to multiples of 16 (the AES block size) and of 4096, and odd
// sizes such as 10001.
const std::vector<size_t> kSizes = {0, 1, 15, 16, 17, 100, 4095, 4096, 4097, 8192, 10000, 10001, 1u << 20};

// Ends that look like the fill or the padding block.
const std::vector<std::string> kFillLikeEnds = {
    std::string("\x01", 1), std::string("\x00\x02", 2), std::string("\x00\x00\x03", 3),
    std::string(16, '\x10'), std::string(15, '\0') + "\x10", std::string(32, '\x10')};

// ---------------------------------------------------------------- round trips

TEST_F(EncReader, EverySizeComesBackExactlyFromBothWriters) {
    // Two recipients. The streamed file is read with the signer2048 key and the in-memory one with
    // the signer1024 key, so either key entry has to work.
    const std::vector<RecipientSpec> to = {{"signer1024"}, {"signer2048"}};
    for (size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        // Seeded with the size, so each size has its own reproducible content.
        const std::string plain = randomBytes(size, static_cast<unsigned>(size));
        expectBothGive(encryptFile(plain, to, "f" + std::to_string(size)), "signer2048", plain);
        expectBothGive(encryptInMemory(plain, TENC_COMPRESS_NEVER, to, "m" + std::to_string(size)), "signer1024",
                       plain);
    }
}

TEST_F(EncReader, EndsThatLookLikeFillAreKept) {
    const std::vector<RecipientSpec> to = {{"signer2048"}};
    for (const std::string& end : kFillLikeEnds) {
        // Sizes from the end's own length up to 10001. A size shorter than the end, such as 16
        // with a 32-byte end, is skipped below.
        for (size_t size : {end.size(), size_t{16}, size_t{4096}, size_t{4095}, size_t{8192}, size_t{10001}}) {
            if (size < end.size()) continue;
            SCOPED_TRACE("size " + std::to_string(size) + " ending in " + toHex(end));
            // A random prefix followed by the padding-like end, so a reader that strips such bytes
            // as fill would return fewer bytes than were written.
            std::string plain = randomBytes(size - end.size(), static_cast<unsigned>(size)) + end;
            expectBothGive(encryptFile(plain, to, "f"), "signer2048", plain);
            expectBothGive(encryptInMemory(plain, TENC_COMPRESS_NEVER, to, "m"), "signer2048", plain);
        }
    }
}

// Every variant the writers produce is read back field by field, and both
// readers decrypt it to the original.
TEST_F(EncReader, TheModelComesBackAsWrittenInEveryVariant) {
    // Every XML special character, CR, LF and tab, a literal "&amp;" that must stay as written,
    // and a "]]>" sequence.
    const std::string escaped = "a&b<c>\"d' \r\n\tend &amp; ]]>";
    struct Variant {
        const char* what;
        std::vector<RecipientSpec> to;
        int compress;
        std::string plain;
    };
    const std::vector<Variant> variants = {
        {"names and a certificate",
         {{"signer2048", true, "K0", "Žofia", "key name & more", "carried <name>"}},
         TENC_COMPRESS_NEVER,
         "hello"},
        {"bare keys without certificates or names",
         {{"signer1024", false}, {"signer2048", false}},
         TENC_COMPRESS_NEVER,
         randomBytes(5000, 3)},
        {"compressed", {{"recipient3072", true, "K1", "r"}}, TENC_COMPRESS_ALWAYS, std::string(100000, 'z') + "tail"},
        {"compressed empty payload", {{"signer4096"}}, TENC_COMPRESS_ALWAYS, ""},
        {"empty payload", {{"signer2048", true, nullptr, escaped.c_str()}}, TENC_COMPRESS_NEVER, ""},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        EncDataPtr orig;
        // orig keeps the document model after the first write, for comparing fields and for the
        // second write below.
        const std::string file = encryptInMemory(v.plain, v.compress, v.to, "doc", &orig);
        ASSERT_TRUE(orig);
        // Properties with text and attributes that need escaping.
        TEncEncryptionProperty* prop = nullptr;
        // The property is added after the first write and the file is written again, so the file
        // read below contains it.
        ASSERT_EQ(tencEncryptionProperty_new(orig.get(), &prop, "P&1", "#t\"", "odd\tname\n", escaped.c_str()),
                  ERR_OK);
        ASSERT_EQ(tencEncryptedData_SetEncryptionPropertiesId(orig.get(), "props <1>"), ERR_OK);
        ASSERT_EQ(tencGenEncryptedData_writeToFile(orig.get(), file.c_str()), ERR_OK);

        TEncEncryptedData* raw = nullptr;
        ASSERT_EQ(tencSaxReadEncryptedData(&raw, file.c_str()), ERR_OK) << errorsText();
        EncDataPtr back(raw);
        EXPECT_STREQ(back->szId, orig->szId);
        EXPECT_STREQ(back->szType, orig->szType);
        EXPECT_STREQ(back->szMimeType, orig->szMimeType);
        EXPECT_STREQ(back->szEncryptionMethod, orig->szEncryptionMethod);
        EXPECT_STREQ(back->szXmlNs, TENC_XMLNS_XMLENC);
        EXPECT_EQ(back->nDataStatus, orig->nDataStatus);
        // A freshly read document reports its key as not initialized, whatever the writer's status
        // was.
        EXPECT_EQ(back->nKeyStatus, TENC_KEY_STATUS_NOT_INITIALIZED);
        // The encrypted payload read back must be byte for byte the one that was written.
        EXPECT_EQ(memBufText(back->mbufEncryptedData), memBufText(orig->mbufEncryptedData));
        ASSERT_EQ(back->nEncryptedKeys, orig->nEncryptedKeys);
        for (int i = 0; i < orig->nEncryptedKeys; ++i) {
            const TEncEncryptedKey* a = orig->arrEncryptedKeys[i];
            const TEncEncryptedKey* b = back->arrEncryptedKeys[i];
            EXPECT_STREQ(b->szId, a->szId);
            EXPECT_STREQ(b->szRecipient, a->szRecipient);
            EXPECT_STREQ(b->szEncryptionMethod, a->szEncryptionMethod);
            EXPECT_STREQ(b->szKeyName, a->szKeyName);
            EXPECT_STREQ(b->szCarriedKeyName, a->szCarriedKeyName);
            EXPECT_EQ(memBufText(b->mbufTransportKey), memBufText(a->mbufTransportKey));
            // Certificate presence must match: a recipient written without one must not gain one
            // on reading.
            ASSERT_EQ(b->pCert != nullptr, a->pCert != nullptr);
            if (a->pCert) {
                EXPECT_EQ(X509_cmp(a->pCert, b->pCert), 0);
            }
        }
        EXPECT_STREQ(back->encProperties.szId, "props <1>");
        ASSERT_EQ(back->encProperties.nEncryptionProperties, orig->encProperties.nEncryptionProperties);
        for (int i = 0; i < orig->encProperties.nEncryptionProperties; ++i) {
            const TEncEncryptionProperty* a = orig->encProperties.arrEncryptionProperties[i];
            const TEncEncryptionProperty* b = back->encProperties.arrEncryptionProperties[i];
            EXPECT_STREQ(b->szId, a->szId);
            EXPECT_STREQ(b->szTarget, a->szTarget);
            EXPECT_STREQ(b->szName, a->szName);
            // Empty or null content is read back as null, not as an empty string.
            if (a->szContent && *a->szContent)
                EXPECT_STREQ(b->szContent, a->szContent);
            else
                EXPECT_EQ(b->szContent, nullptr);
        }
        // Decrypts with the last recipient's key. In the bare-keys variant the first key is tried
        // too, without its certificate.
        const RecipientSpec& r = v.to.back();
        expectBothGive(file, r.pki, v.plain, r.withCert);
        // A recipient named without a certificate is found by its key alone.
        if (!r.withCert) expectBothGive(file, v.to.front().pki, v.plain, false);
    }
}

// Elements are known by their local names: another prefix, or none, reads
// the same; Base64 laid out otherwise (long lines, CR LF, blanks, character
// references) decodes the same in both readers.
TEST_F(EncReader, OtherPrefixesAndLayoutsReadTheSame) {
    // 300000 random bytes give a long Base64 payload spread over many lines.
    const std::string plain = randomBytes(300000, 11);
    const std::string file = encryptFile(plain, {{"signer2048"}}, "base");
    const std::string xml = readFile(file);
    struct Layout {
        const char* what;
        std::function<std::string(const std::string&)> change;
    };
    const std::vector<Layout> layouts = {
        {"prefix x", [](const std::string& s) { return replaceAll(replaceAll(s, "tenc:", "x:"), "xmlns:tenc", "xmlns:x"); }},
        {"no prefix",
         [](const std::string& s) {
             // The declaration becomes a default namespace, so the elements, now without a prefix,
             // stay in the XML Encryption namespace.
             return replaceAll(replaceAll(replaceAll(s, "tenc:", ""), "xmlns:tenc=", "xmlns="), "</tenc:", "</");
         }},
        {"CR LF lines", [](const std::string& s) { return replaceAll(s, "\n", "\r\n"); }},
        {"one long line", [](const std::string& s) { return replaceAll(s, "\n", ""); }},
        {"blanks", [](const std::string& s) { return replaceAll(s, "\n", " \t\n "); }},
        {"a CDATA section (passed over) and a comment",
         [](const std::string& s) {
             // Inserted right after the last CipherValue start tag, at the start of the payload
             // text.
             const size_t from = s.rfind("<tenc:CipherValue>") + std::strlen("<tenc:CipherValue>");
             return s.substr(0, from) + "<![CDATA[not part of it]]><!-- nor this -->" + s.substr(from);
         }},
        {"character references",
         [](const std::string& s) {
             // In the payload's text only.
             const size_t from = s.rfind("<tenc:CipherValue>"), to = s.rfind("</tenc:CipherValue>");
             // "A" is a Base64 character, and &#65; must decode back to the same letter. Only the
             // last cipher value is changed.
             return s.substr(0, from) + replaceAll(s.substr(from, to - from), "A", "&#65;") + s.substr(to);
         }},
    };
    for (const Layout& l : layouts) {
        const std::string changed = dir_.file("changed.xml");
        writeFile(changed, l.change(xml));
        SCOPED_TRACE(l.what);
        expectBothGive(changed, "signer2048", plain);
    }
}

// The long Base64 text of the payload goes to the decryptor without the XML
// parser (the parser is told that the cipher value ended, and is given its
// start tag again before the next markup), whatever the prefix.
TEST_F(EncReader, StreamingDecryptionKeepsThePayloadAwayFromTheParser) {
    ConfigSandbox sandbox;
    const std::string log = dir_.file("debug.log");
    // Debug output goes to a file at level 4, so the test can look for the bypass message after
    // each run.
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_FILE", log.c_str()), 0);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "4"), 0);
    const std::string plain = randomBytes(1u << 20, 21);
    const std::string file = encryptFile(plain, {{"signer2048"}}, "big");
    const std::string xml = readFile(file);
    // The writer's own prefix and another one, since the bypass has to find the cipher value by
    // its local name.
    for (const std::string& prefix : {std::string("tenc"), std::string("x")}) {
        SCOPED_TRACE(prefix);
        writeFile(file, replaceAll(replaceAll(xml, "tenc:", prefix + ":"), "xmlns:tenc", "xmlns:" + prefix));
        // Emptied each round, so the message found belongs to this decryption.
        writeFile(log, "");
        const std::string out = dir_.file("big.out");
        ASSERT_EQ(streamDecrypt(file, "signer2048", out), ERR_OK) << errorsText();
        EXPECT_TRUE(readFile(out) == plain);
        EXPECT_NE(readFile(log).find("Starting bypass mode"), std::string::npos);
    }
}

// ---------------------------------------------------------------- failures

TEST_F(EncReader, DamagedAndHostileDocumentsFailInBothReaders) {
    const std::string plain = randomBytes(20000, 5);
    // The main document has two recipients. otherXml names only signer1024, so signer2048 has no
    // key entry in it.
    const std::string xml = readFile(encryptFile(plain, {{"signer1024"}, {"signer2048"}}, "good"));
    const std::string otherXml = readFile(encryptFile(plain, {{"signer1024"}}, "other"));
    // Index of the last CipherValue end tag. Several cases cut or insert text around it.
    const size_t cvEnd = xml.rfind("</tenc:CipherValue>");
    ASSERT_NE(cvEnd, std::string::npos);
    struct Case {
        const char* what;
        std::function<std::string()> doc;
        int code;
    };
    // The last Base64 line of the payload with one character changed.
    auto flipLast = [&]() {
        std::string s = xml;
        // cvEnd - 5 falls inside the Base64 text. Swapping A and B always changes the character
        // and keeps it valid Base64.
        size_t at = cvEnd - 5;
        s[at] = s[at] == 'A' ? 'B' : 'A';
        return s;
    };
    // 300 nested start tags, never closed, placed before the properties element.
    const std::string deep = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "<a>";
        return s;
    }();
    const std::vector<Case> cases = {
        {"a damaged last block", flipLast, ERR_DECRYPT_DATA},
        {"cut short", [&] { return xml.substr(0, xml.size() - 30); }, ERR_XML_PARSE},
        {"cut in the cipher value", [&] { return xml.substr(0, cvEnd - 100); }, ERR_XML_PARSE},
        {"a document type declaration",
         [&] { return replaceAll(xml, "?>", "?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"); },
         ERR_XML_PARSE},
        {"deep nesting",
         [&] { return replaceAll(xml, "<tenc:EncryptionProperties", deep + "<tenc:EncryptionProperties"); },
         ERR_XML_PARSE},
        {"markup in the cipher value",
         [&] { return xml.substr(0, cvEnd) + "<b></b>" + xml.substr(cvEnd); },
         ERR_XML_PARSE},
        {"a key after the payload",
         [&] {
             // An EncryptedKey after the CipherData is out of the expected order.
             return insertAfterLast(xml, "</tenc:CipherData>", "<tenc:EncryptedKey></tenc:EncryptedKey>");
         },
         ERR_XML_PARSE},
        {"two cipher values",
         [&] {
             // A second CipherData with an empty CipherValue after the first.
             return insertAfterLast(xml, "</tenc:CipherData>",
                                    "<tenc:CipherData><tenc:CipherValue></tenc:CipherValue></tenc:CipherData>");
         },
         ERR_XML_PARSE},
        {"another root", [&] { return "<?xml version=\"1.0\"?><root>" + xml.substr(xml.find("?>") + 2) + "</root>"; },
         ERR_XML_PARSE},
        {"a payload that is not Base64", [&] { return xml.substr(0, cvEnd - 8) + "!!" + xml.substr(cvEnd - 6); },
         ERR_DECRYPT_DATA},
        {"the key method on the document",
         [&] {
             // Only attributes that name AES-128 change, which gives the data the RSA
             // key-transport method.
             return replaceAll(xml, "Algorithm=\"" TENC_ENC_METHOD_AES128 "\"",
                               "Algorithm=\"" TENC_ENC_METHOD_RSA1_5 "\"");
         },
         ERR_INVALID_ENC_METHOD},
        {"another namespace",
         [&] { return replaceAll(xml, "xmlns:tenc=\"" TENC_XMLNS_XMLENC "\"", "xmlns:tenc=\"urn:other\""); },
         ERR_INVALID_XML_NS},
        {"no payload",
         [&] {
             // Cuts from the end of the key list to the end of the payload's CipherData, leaving
             // keys but no cipher data.
             const std::string keysEnd = "</tenc:EncryptedKey></ds:KeyInfo>";
             const size_t from = xml.find(keysEnd) + keysEnd.size();
             // The search starts at cvEnd, so it finds the CipherData that closes the payload.
             const size_t to = xml.find("</tenc:CipherData>", cvEnd) + std::strlen("</tenc:CipherData>");
             return xml.substr(0, from) + xml.substr(to);
         },
         ERR_ENC_DATA_STATUS},
        {"no key for this recipient", [&] { return otherXml; }, ERR_NO_TRANSPORT_KEY_FOR_CARD},
        {"an empty file", [] { return std::string(); }, ERR_XML_PARSE},
    };
    for (const Case& c : cases) {
        const std::string file = dir_.file("case.xml");
        writeFile(file, c.doc());
        // signer2048 has a key entry in every document except otherXml.
        expectBothFail(file, "signer2048", c.code, c.what);
        unlink(file.c_str());
    }
}

TEST_F(EncReader, AWrongKeyOrCertificateOpensNothing) {
    const std::string plain = randomBytes(5000, 8);
    const std::string file = encryptFile(plain, {{"signer2048"}}, "doc");
    const std::string out = dir_.file("out.bin");
    // Not a recipient: no key is this key's.
    EXPECT_EQ(streamDecrypt(file, "signer1024", out), ERR_NO_TRANSPORT_KEY_FOR_CARD);
    EXPECT_EQ(streamDecrypt(file, "signer1024", out, false), ERR_NO_TRANSPORT_KEY_FOR_CARD);
    EXPECT_FALSE(exists(out));
    // A certificate that is not the key's is refused before anything is read.
    EvpPkeyOwner key = pkiKey("signer1024.key");
    X509Owner cert = pkiCert("signer2048.pem");
    // The key and the certificate do not belong together, so the call is refused before any output
    // is created.
    EXPECT_EQ(tencSaxReadDecryptFileWithKey(file.c_str(), out.c_str(), key.get(), cert.get()), ERR_PRIVKEY_READ);
    EXPECT_FALSE(exists(out));
    TEncEncryptedData* raw = nullptr;
    // Reading in memory succeeds. Only decryption checks that key and certificate match.
    ASSERT_EQ(tencSaxReadEncryptedData(&raw, file.c_str()), ERR_OK);
    EncDataPtr d(raw);
    EXPECT_EQ(tencEncryptedData_decryptWithPrivateKey(d.get(), key.get(), cert.get()), ERR_PRIVKEY_READ);
    // A transport key that unwraps to other than 16 bytes: one error, 119.
    EvpPkeyOwner right = pkiKey("signer2048.key");
    X509Owner rightCert = pkiCert("signer2048.pem");
    // Lengths around 16 bytes, the size of an AES-128 key.
    for (size_t len : {0u, 15u, 17u, 32u}) {
        const std::string odd = randomBytes(len, static_cast<unsigned>(len));
        unsigned char wrapped[512];
        int wrappedLen = sizeof(wrapped);
        // Wrapped with the right certificate, so unwrapping works and only the length of the
        // result is wrong.
        ASSERT_EQ(tencEncryptWithCert(rightCert.get(), reinterpret_cast<const unsigned char*>(odd.data()),
                                      static_cast<int>(odd.size()), wrapped, &wrappedLen),
                  ERR_OK);
        // Replaces the first key entry's wrapped key in the document that was already read.
        ASSERT_EQ(tsrkMemAssignData(&d->arrEncryptedKeys[0]->mbufTransportKey, wrapped, wrappedLen), ERR_OK);
        clearErrors();
        EXPECT_EQ(tencEncryptedData_decryptWithPrivateKey(d.get(), right.get(), rightCert.get()), ERR_DECRYPT_DATA);
        // A refused decryption leaves the data status as encrypted and not compressed.
        EXPECT_EQ(d->nDataStatus, TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED);
    }
    // Random bytes in place of the wrapped key: the same error.
    const std::string junk = randomBytes(256, 77);
    // 256 bytes is the length of a 2048-bit RSA value, so the size fits but the content is random.
    ASSERT_EQ(tsrkMemAssignData(&d->arrEncryptedKeys[0]->mbufTransportKey, junk.data(), 256), ERR_OK);
    EXPECT_EQ(tencEncryptedData_decryptWithPrivateKey(d.get(), right.get(), rightCert.get()), ERR_DECRYPT_DATA);
    clearErrors();
}

TEST_F(EncReader, TheOutputIsReplacedOnlyOnSuccessAndNeverTheInput) {
    const std::string plain = randomBytes(3000, 9);
    const std::string file = encryptFile(plain, {{"signer2048"}}, "doc");
    const std::string out = dir_.file("out.bin");
    // Earlier contents show whether a failed run touches the output file.
    writeFile(out, "older contents");
    // A failure leaves what was there.
    EXPECT_EQ(streamDecrypt(file, "signer1024", out), ERR_NO_TRANSPORT_KEY_FOR_CARD);
    EXPECT_EQ(readFile(out), "older contents");
    // Success replaces it.
    ASSERT_EQ(streamDecrypt(file, "signer2048", out), ERR_OK) << errorsText();
    EXPECT_EQ(readFile(out), plain);
    // The input is never written over, by any name.
    const std::string doc = readFile(file);
    // The output path equals the input, spelled the same way here and differently at the next
    // call; both are refused.
    EXPECT_EQ(streamDecrypt(file, "signer2048", file), ERR_FILE_WRITE);
    EXPECT_EQ(streamDecrypt(file, "signer2048", dir_.path() + "/./doc.xml"), ERR_FILE_WRITE);
    EXPECT_EQ(readFile(file), doc);
    // Missing input, bad arguments.
    EXPECT_EQ(streamDecrypt(dir_.file("missing.xml"), "signer2048", out), ERR_FILE_READ);
    EvpPkeyOwner key = pkiKey("signer2048.key");
    // Each null argument is refused on its own.
    EXPECT_EQ(tencSaxReadDecryptFileWithKey(nullptr, out.c_str(), key.get(), nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencSaxReadDecryptFileWithKey(file.c_str(), nullptr, key.get(), nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencSaxReadDecryptFileWithKey(file.c_str(), out.c_str(), nullptr, nullptr), ERR_NULL_PARAM);
    // raw starts as a non-null value, its own address, so the check below shows that the failed
    // read set it to null.
    TEncEncryptedData* raw = reinterpret_cast<TEncEncryptedData*>(&raw);
    EXPECT_EQ(tencSaxReadEncryptedData(&raw, dir_.file("missing.xml").c_str()), ERR_FILE_READ);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(tencSaxReadEncryptedData(nullptr, file.c_str()), ERR_NULL_PARAM);
    // With a null third argument this call is refused as well.
    EXPECT_EQ(tencSaxReadDecryptFile(file.c_str(), out.c_str(), nullptr), ERR_NULL_PARAM);
    clearErrors();
}

}  // namespace
