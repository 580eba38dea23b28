// Verification of real containers in every format version: signed with a
// key file, confirmed by an `openssl ocsp` responder, written, read back and
// verified; then tampered with in one place at a time, each tamper failing
// with its own code.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"

namespace {

using tsrktest::DocPtr;
using tsrktest::formatOf;

using tsrktest::drainErrors;
using tsrktest::pkiCert;
using tsrktest::pkiPath;
using tsrktest::readFile;
using tsrktest::TempDir;
using tsrktest::writeFile;

// Reads a PEM certificate through the library's ReadCertificate. A failure is recorded as a
// non-fatal expectation naming the path, and whatever `c` holds, null if it was never set, is
// still returned. The callers here release the result with X509_free or hand it to an X509Owner.
X509* readCert(const std::string& path) {
    X509* c = nullptr;
    EXPECT_EQ(ReadCertificate(&c, path.c_str()), 0) << path;
    return c;
}

// Replaces the first occurrence of `from` (after `after`, when given) in s.
bool replaceOnce(std::string& s, const std::string& from, const std::string& to, const std::string& after = "") {
    // When `after` is given but absent, `s` is left untouched and false is returned. Otherwise the
    // search for `from` starts at the position of `after`. For example, replaceOnce(s, "x", "y",
    // "<A") changes only the first "x" at or past "<A".
    size_t start = after.empty() ? 0 : s.find(after);
    if (start == std::string::npos) return false;
    size_t p = s.find(from, start);
    if (p == std::string::npos) return false;
    s.replace(p, from.size(), to);
    return true;
}

// The text between the first `open` after `after` and the next `close`.
std::string between(const std::string& s, const std::string& open, const std::string& close,
                    const std::string& after = "") {
    // Any missing marker gives "", and so does an empty span between them. Callers treat an empty
    // result as "marker not found" and stop before tampering.
    size_t start = after.empty() ? 0 : s.find(after);
    if (start == std::string::npos) return "";
    size_t a = s.find(open, start);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = s.find(close, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

// Returns the text getCertPEM produces for the certificate, or "" if it produced none. Both the
// text buffer and the certificate are released before returning, so only the string survives.
std::string certBase64(const std::string& pemPath) {
    X509* c = readCert(pemPath);
    char* text = nullptr;
    EXPECT_EQ(getCertPEM(c, 0, &text), 0);
    std::string out = text ? text : "";
    std::free(text);
    X509_free(c);
    return out;
}

// Changes the first character of the first DigestValue after `after`.
bool corruptDigestAfter(std::string& s, const std::string& after) {
    // Values shorter than two characters are refused. Flipping the first character between 'A' and
    // anything else always yields a different value, e.g. "Qx=" becomes "Ax=" and "Ax=" becomes
    // "Bx=". The "<DigestValue>" prefix is kept in the search text so that only this element
    // changes, not the same digest text elsewhere.
    std::string d = between(s, "<DigestValue>", "</DigestValue>", after);
    if (d.size() < 2) return false;
    std::string e = d;
    e[0] = e[0] == 'A' ? 'B' : 'A';
    return replaceOnce(s, "<DigestValue>" + d, "<DigestValue>" + e, after);
}

// Parameterised by the format version string; see INSTANTIATE_TEST_SUITE_P below. Each test gets a
// fresh temporary directory, a freshly loaded chain_ (whose inter, cas and ocsp supply the trust
// material) and an empty last_, which holds the error list of the latest verifyText call.
class ContainerVerify : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        // chain_ must be loaded before any helper below, since confirm and verifyText read its
        // certificates. The three files are written here because newDoc reads them from dir_;
        // ext.bin is the one newDoc always adds detached.
        chain_.load();
        writeFile(dir_.file("a.txt"), "hello world\n");
        writeFile(dir_.file("b.txt"), "second document\n");
        writeFile(dir_.file("ext.bin"), "outside the container\n");
    }

    std::unique_ptr<tsrktest::OcspResponder> responder(const std::string& cert, const std::string& key,
                                                       bool byKey = false) {
        // The responder is returned to the caller so that it keeps serving while getConfirmation
        // contacts r->url(). A responder that failed to start only records a non-fatal failure.
        auto r = std::make_unique<tsrktest::OcspResponder>(tsrktest::pkiResponderOptions(byKey, cert, key));
        EXPECT_TRUE(r->ok()) << r->error();
        return r;
    }

    // A new container of the version with the files, content type ct.
    DocPtr newDoc(const std::vector<std::string>& files, const char* ct = CONTENT_EMBEDDED_BASE64) {
        SignedDoc* raw = nullptr;
        // Both the format from formatOf and the raw version string come from the test parameter,
        // so every helper below builds containers of the version under test.
        EXPECT_EQ(SignedDoc_new(&raw, formatOf(GetParam()), GetParam().c_str()), 0);
        DocPtr doc(raw);
        for (const std::string& f : files) {
            DataFile* df = nullptr;
            std::string path = dir_.file(f);
            // A file named ext.bin is always detached, whatever `ct` says; every other file gets
            // `ct`.
            EXPECT_EQ(DataFile_new(&df, doc.get(), nullptr, path.c_str(), f == "ext.bin" ? CONTENT_DETATCHED : ct,
                                   "text/plain", 0, nullptr, 0, "sha1", nullptr),
                      0);
            // Size and digest are taken from the file on disk and keyed by the Id DataFile_new
            // assigned.
            EXPECT_EQ(calculateDataFileSizeAndDigest(doc.get(), df->szId, path.c_str(), DIGEST_SHA1), 0);
        }
        return doc;
    }

    // Creates a signature with no Id given and calls addAllDocInfos for the data files present at
    // that moment. A file added later is therefore not referenced, which
    // DataFileThatNoSignatureReferences relies on. It then signs with the key and certificate pair
    // named `signer`.
    SignatureInfo* sign(SignedDoc* doc, const std::string& signer = "signer2048") {
        SignatureInfo* sig = nullptr;
        EXPECT_EQ(SignatureInfo_new(&sig, doc, nullptr), 0);
        EXPECT_EQ(addAllDocInfos(doc, sig), 0);
        EXPECT_EQ(calculateSigInfoSignature(doc, sig, 0, pkiPath(signer + ".key").c_str(), tsrktest::kPkiPassword,
                                            pkiPath(signer + ".pem").c_str()),
                  0)
            << ::testing::PrintToString(drainErrors());
        return sig;
    }

    int confirm(SignedDoc* doc, SignatureInfo* sig, const tsrktest::OcspResponder& r, X509* notCert) {
        // The raw code is returned, not checked, so ResponderChecks can compare it with an
        // expected failure. `notCert` is the responder certificate to trust.
        return getConfirmation(doc, sig, chain_.cas.data(), notCert, nullptr, nullptr, r.url().c_str(), nullptr, nullptr);
    }

    std::string write(SignedDoc* doc, const std::string& name = "c.tsrk") {
        // Every call with the default name overwrites the same c.tsrk.
        std::string out = dir_.file(name);
        EXPECT_EQ(createSignedDoc(doc, nullptr, out.c_str()), 0) << ::testing::PrintToString(drainErrors());
        return out;
    }

    // Reads the container text, verifies it with the trust material given.
    int verifyText(const std::string& text, X509* notCert = nullptr, bool certVariant = true,
                   FilePath* paths = nullptr, int nPaths = 0) {
        // The text always goes through t.tsrk, overwritten each call, so tamper cases never see a
        // previous case's file. A read that yields no document at all gives -1. A read error with
        // a document is returned unchanged without verifying.
        std::string file = dir_.file("t.tsrk");
        writeFile(file, text);
        SignedDoc* raw = nullptr;
        int err = tsrkSaxReadSignedDocFromFile(&raw, file.c_str(), 0, 1 << 20);
        DocPtr doc(raw);
        if (!doc) return -1;
        // The reader's own errors are cleared only after a successful read, so last_ describes the
        // verification alone.
        if (!err) clearErrors();
        if (err) {
            // A container that does not read is no valid container.
        } else if (certVariant) {
            // The whole-document variant trusts chain_.ocsp unless the caller gives another
            // responder certificate.
            err = verifySigDocCERT(doc.get(), chain_.inter.get(), chain_.cas.data(), nullptr, notCert ? notCert : chain_.ocsp.get(),
                                   file.c_str(), 1, paths, nPaths);
        } else {
            err = ERR_OK;
            // This variant checks each signature against interca.pem and stops at the first
            // non-zero code, so with several signatures the first failure wins.
            for (int i = 0; !err && i < doc->nSignatures; ++i)
                err = verifySignatureInfo(doc.get(), doc->pSignatures[i], pkiPath("interca.pem").c_str(),
                                          file.c_str(), 1, paths, nPaths);
        }
        last_.clear();
        // The error stack is turned into "code file:line assertion" strings for failure messages
        // and then cleared, so no error leaks into the next call.
        while (ErrorInfo* e = getErrorInfo())
            last_.push_back(std::to_string(e->code) + " " + (e->fileName ? e->fileName : "") + ":" +
                            std::to_string(e->line) + " " + (e->assertion ? e->assertion : ""));
        clearErrors();
        return err;
    }

    // A confirmed container of one signature over a.txt and b.txt, as text.
    std::string confirmedText() {
        // The responder lives until this function returns, after the confirmation and the write.
        // The result is the baseline that every tamper test starts from: signer2048, a.txt and
        // b.txt, confirmed by ocsp.pem.
        auto r = responder(pkiPath("ocsp.pem"), pkiPath("ocsp.key"));
        DocPtr doc = newDoc({"a.txt", "b.txt"});
        SignatureInfo* sig = sign(doc.get());
        EXPECT_EQ(confirm(doc.get(), sig, *r, chain_.ocsp.get()), 0) << ::testing::PrintToString(drainErrors());
        return readFile(write(doc.get()));
    }

    TempDir dir_;
    tsrktest::OcspChain chain_;
    std::vector<std::string> last_;
};

TEST_P(ContainerVerify, UntouchedContainerVerifies) {
    std::string text = confirmedText();
    EXPECT_EQ(verifyText(text), 0) << ::testing::PrintToString(last_);
    // The same text must also pass the per-signature variant, which skips the document-level
    // checks.
    EXPECT_EQ(verifyText(text, nullptr, false), 0) << ::testing::PrintToString(last_);
}

// `change` edits the text in place and returns false when its marker is missing, so a case that
// did not apply is caught instead of passing vacuously.
struct Tamper {
    const char* name;
    int expected;
    std::function<bool(std::string&)> change;
};

TEST_P(ContainerVerify, EveryTamperFailsWithItsCode) {
    const std::string v = GetParam();
    std::string text = confirmedText();
    ASSERT_EQ(verifyText(text), 0) << ::testing::PrintToString(last_);
    // The PEM text of twin2048.pem, pasted into the container in place of the signer's certificate
    // by the case below.
    std::string twin = certBase64(pkiPath("twin2048.pem"));
    std::vector<Tamper> cases = {
        {"data file content", ERR_DOC_DIGEST,
         [](std::string& s) { return replaceOnce(s, "aGVsbG8gd29ybGQK", "aGIehF1jg61bqGLU"); }},
        {"signed properties (signing time)", ERR_SIGPROP_DIGEST,
         [](std::string& s) {
             // Flips the character at index 3 of the signing time: '1' becomes '2', anything else
             // becomes '1'. Times shorter than four characters are refused.
             std::string t = between(s, "<SigningTime>", "</SigningTime>");
             if (t.size() < 4) return false;
             std::string u = t;
             u[3] = u[3] == '1' ? '2' : '1';
             return replaceOnce(s, "<SigningTime>" + t, "<SigningTime>" + u);
         }},
        {"signed info (a reference digest)", ERR_SIGNATURE,
         [](std::string& s) { return corruptDigestAfter(s, "<SignedInfo"); }},
        {"signer certificate swapped for another with the same key", ERR_WRONG_CERT,
         [&twin](std::string& s) {
             // Some versions put an attribute on the certificate element, so the fallback searches
             // after the closing `-CERT">` of its opening tag.
             std::string c = between(s, "<X509Certificate>", "</X509Certificate>");
             if (c.empty()) c = between(s, "-CERT\">", "</X509Certificate>");
             if (c.empty()) return false;
             // `lead` is the run of leading newlines, kept so that only the certificate body
             // changes; a body made only of newlines is kept whole as `lead`.
             std::string lead = c.substr(0, c.find_first_not_of("\n"));
             return replaceOnce(s, c, lead + twin);
         }},
        {"CompleteRevocationRefs digest", ERR_COMPARE,
         [](std::string& s) { return corruptDigestAfter(s, "<DigestAlgAndValue>"); }},
        {"a second data file with the Id of a signed one (the reader refuses it)", ERR_XML_PARSE,
         [](std::string& s) {
             // The copy goes right after the first "</DataFile>" plus one character, which this
             // code takes to be the newline that follows it. The Id D0 repeats that of the first
             // data file newDoc created.
             size_t p = s.find("</DataFile>");
             if (p == std::string::npos) return false;
             p += std::strlen("</DataFile>\n");
             std::string copy =
                 "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"x.txt\" Id=\"D0\" MimeType=\"text/plain\" "
                 "Size=\"4\"";
             // The namespace attribute is added only when the container declares both the 1.3
             // namespace and version="1.3", so the inserted element matches its siblings.
             if (s.find("xmlns=\"" TSRK_NAMESPACE_1_3 "\"", 0) != std::string::npos &&
                 s.find("version=\"1.3\"") != std::string::npos)
                 copy += " xmlns=\"" TSRK_NAMESPACE_1_3 "\"";
             copy += ">ZXZpbA==\n</DataFile>\n";
             s.insert(p, copy);
             return true;
         }},
    };
    if (v == "1.0") {
        // Added only for 1.0, the one version whose MIME type is covered by a digest (see
        // MimeTypeIsOnlyDigestedInTheOldestVersion).
        cases.push_back({"MimeType", ERR_MIME_DIGEST, [](std::string& s) {
                             return replaceOnce(s, "MimeType=\"text/plain\"", "MimeType=\"text/plaiN\"");
                         }});
    }
    for (const Tamper& t : cases) {
        // Each case starts from a fresh copy of the baseline, so exactly one change is present.
        // ASSERT_NE proves the change really altered the text.
        std::string changed = text;
        ASSERT_TRUE(t.change(changed)) << t.name;
        ASSERT_NE(changed, text) << t.name;
        EXPECT_EQ(verifyText(changed), t.expected) << v << ": " << t.name << " " << ::testing::PrintToString(last_);
    }
}

// Read from memory and verified with the trust material given; every
// error the thread recorded is cleared.
int readAndVerify(const std::string& text, X509* inter, X509** cas, X509* notCert) {
    SignedDoc* raw = nullptr;
    // Reading from memory means no temporary file is shared between threads. The size is cast to
    // int, so texts must stay under INT_MAX bytes.
    int err = tsrkSaxReadSignedDocFromMemory(&raw, text.data(), static_cast<int>(text.size()), 1 << 20);
    DocPtr doc(raw);
    // A successful read that returned no document still counts as a failure.
    if (!err && !doc) err = -1;
    if (!err) err = verifySigDocCERT(doc.get(), inter, cas, nullptr, notCert, nullptr, 1, nullptr, 0);
    clearErrors();
    return err;
}

// Threads that read and verify at once, each its own copy of the
// container texts and all sharing the CA and responder certificates, give
// the verdict one thread gives to each: the untouched container and its
// tampered forms, over and over.
TEST_P(ContainerVerify, ThreadsVerifyingAtOnceGiveEachVerdict) {
    // The untouched text plus three tampered forms. The 0 in each Tamper is unused here; the
    // expected codes come from the single-threaded pass below.
    const std::string text = confirmedText();
    std::vector<std::string> texts = {text};
    for (const Tamper& t : std::vector<Tamper>{
             {"data file content", 0,
              [](std::string& s) { return replaceOnce(s, "aGVsbG8gd29ybGQK", "aGIehF1jg61bqGLU"); }},
             {"signed info", 0, [](std::string& s) { return corruptDigestAfter(s, "<SignedInfo"); }},
             {"revocation refs", 0, [](std::string& s) { return corruptDigestAfter(s, "<DigestAlgAndValue>"); }}}) {
        std::string changed = text;
        ASSERT_TRUE(t.change(changed)) << t.name;
        texts.push_back(changed);
    }
    // The reference verdicts are computed on one thread first. The untouched text must give 0 and
    // every tampered one a non-zero code, otherwise the threaded comparison would prove nothing.
    std::vector<int> expected;
    for (const std::string& t : texts)
        expected.push_back(readAndVerify(t, chain_.inter.get(), chain_.cas.data(), chain_.ocsp.get()));
    EXPECT_EQ(expected[0], 0);
    for (size_t i = 1; i < expected.size(); i++) EXPECT_NE(expected[i], 0) << i;
    // Four threads, each writing only its own counter slot, so the counters need no lock.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (size_t th = 0; th < wrong.size(); th++) {
        threads.emplace_back([&, th] {
            // Each thread works on its own copy of the texts; only the certificates from chain_
            // are shared.
            const std::vector<std::string> mine = texts;
            for (int round = 0; round < 15; round++) {
                for (size_t i = 0; i < mine.size(); i++) {
                    // The start is offset by the thread index, so threads work on different texts
                    // at the same time. For example, with four texts thread 2 begins at k=2, then
                    // 3, 0, 1. Fifteen rounds make 60 verifications per thread.
                    const size_t k = (i + th) % mine.size();
                    if (readAndVerify(mine[k], chain_.inter.get(), chain_.cas.data(), chain_.ocsp.get()) !=
                        expected[k])
                        wrong[th]++;
                }
            }
        });
    }
    // All threads are joined before `wrong` is read.
    for (std::thread& t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST_P(ContainerVerify, MimeTypeIsOnlyDigestedInTheOldestVersion) {
    // The MIME type is changed in memory after signing, so only the MIME digest check can notice
    // it. It must fail with ERR_MIME_DIGEST for 1.0 and return 0 for the other versions.
    DocPtr doc = newDoc({"a.txt"});
    ASSERT_EQ(doc->nDataFiles, 1);
    SignatureInfo* sig = sign(doc.get());
    DataFile* df = getDataFile(doc.get(), 0);
    DocInfo* di = getDocInfo(sig, 0);
    ASSERT_TRUE(df && di);
    ASSERT_EQ(setString(&df->szMimeType, "text/other", -1), 0);
    EXPECT_EQ(verifySigDocMimeDigest(doc.get(), sig, di, nullptr), GetParam() == "1.0" ? ERR_MIME_DIGEST : 0);
    clearErrors();
}

TEST_P(ContainerVerify, ConfirmationTakenFromAnotherSignatureFailsWith35) {
    // Two signatures over the same file, the second with signer1024, both confirmed by the same
    // responder. The untouched container must verify before the swap means anything.
    auto r = responder(pkiPath("ocsp.pem"), pkiPath("ocsp.key"));
    DocPtr doc = newDoc({"a.txt"});
    SignatureInfo* s0 = sign(doc.get());
    SignatureInfo* s1 = sign(doc.get(), "signer1024");
    ASSERT_EQ(confirm(doc.get(), s0, *r, chain_.ocsp.get()), 0) << ::testing::PrintToString(drainErrors());
    ASSERT_EQ(confirm(doc.get(), s1, *r, chain_.ocsp.get()), 0) << ::testing::PrintToString(drainErrors());
    std::string text = readFile(write(doc.get()));
    ASSERT_EQ(verifyText(text), 0) << ::testing::PrintToString(last_);
    // Give S0 the OCSP response of S1.
    std::string o0 = between(text, "\">", "</EncapsulatedOCSPValue>", "<EncapsulatedOCSPValue");
    std::string o1 = between(text, "\">", "</EncapsulatedOCSPValue>", "Id=\"N1\"");
    ASSERT_FALSE(o0.empty());
    ASSERT_FALSE(o1.empty());
    ASSERT_NE(o0, o1);
    std::string changed = text;
    // Replaces the first occurrence of o0, which is the first signature's value.
    ASSERT_TRUE(replaceOnce(changed, o0, o1));
    EXPECT_EQ(verifyText(changed), ERR_NOTARY_SIG_MATCH) << ::testing::PrintToString(last_);
}

TEST_P(ContainerVerify, ResponderChecks) {
    // Each case: a responder certificate and key, the responder certificate the verifier trusts,
    // the code the checked confirmation must give, and the code verification of the stored
    // container must give.
    struct Case {
        const char* name;
        std::string cert, key;
        const char* trusted;  // the responder certificate the verifier trusts
        int atConfirmation;   // result of the verifying confirmation
        int expected;
    };
    std::vector<Case> cases = {
        {"signed by another responder", pkiPath("ocsp.pem"), pkiPath("ocsp.key"), "ocsp2.pem",
         ERR_OCSP_RESP_NOT_TRUSTED, ERR_OCSP_RESP_NOT_TRUSTED},
        {"expired responder certificate", pkiPath("ocspexp.pem"), pkiPath("ocspexp.key"), "ocspexp.pem",
         ERR_CERT_INVALID, ERR_CERT_INVALID},
        {"responder of another CA", pkiPath("ocspother.pem"), pkiPath("ocspother.key"), "ocspother.pem",
         ERR_CERT_ISSUER, ERR_CERT_ISSUER},
    };
    for (const Case& c : cases) {
        // The responder for this case lives until the end of the iteration.
        auto r = responder(c.cert, c.key);
        DocPtr doc = newDoc({"a.txt"});
        SignatureInfo* sig = sign(doc.get());
        tsrktest::X509Owner trusted(readCert(pkiPath(c.trusted)));
        EXPECT_EQ(confirm(doc.get(), sig, *r, trusted.get()), c.atConfirmation) << c.name;
        drainErrors();
        // After the failed confirmation, pNotary must still be null; this also lets the unchecked
        // confirmation below start from nothing.
        EXPECT_EQ(sig->pNotary, nullptr) << c.name << ": a failed confirmation leaves nothing behind";
        // Stored without a check, with the trusted certificate attached, the
        // confirmation fails at verification in the same way.
        ASSERT_EQ(getConfirmation(doc.get(), sig, nullptr, nullptr, nullptr, nullptr, r->url().c_str(), nullptr,
                                  nullptr),
                  0)
            << c.name;
        // The library gets a duplicate. If the getter shows it did not keep that pointer, the
        // duplicate is freed here; otherwise the document holds it.
        X509* copy = X509_dup(trusted.get());
        ASSERT_EQ(addNotaryInfoCert(doc.get(), sig->pNotary, copy), 0);
        if (tsrkSigInfo_GetOCSPRespondersCert(sig) != copy) X509_free(copy);
        // The notary digest is recalculated because a certificate was added after the
        // confirmation.
        ASSERT_EQ(calcNotaryDigest(doc.get(), sig->pNotary), 0);
        std::string text = readFile(write(doc.get()));
        EXPECT_EQ(verifyText(text, trusted.get()), c.expected) << c.name << " " << ::testing::PrintToString(last_);
    }
}

TEST_P(ContainerVerify, DetachedFile) {
    // One embedded file and one detached file, ext.bin, which stays outside the container.
    auto r = responder(pkiPath("ocsp.pem"), pkiPath("ocsp.key"));
    DocPtr doc = newDoc({"a.txt", "ext.bin"});
    SignatureInfo* sig = sign(doc.get());
    ASSERT_EQ(confirm(doc.get(), sig, *r, chain_.ocsp.get()), 0) << ::testing::PrintToString(drainErrors());
    std::string text = readFile(write(doc.get()));
    // FilePath pairs a data file name with a path; the path first points at "" and then at the
    // buffer of `ext`, which must outlive every verifyText call that uses it.
    FilePath path = {const_cast<char*>("ext.bin"), const_cast<char*>("")};
    std::string ext = dir_.file("ext.bin");
    path.szPath = &ext[0];
    EXPECT_EQ(verifyText(text, nullptr, false, &path, 1), 0) << ::testing::PrintToString(last_);
    EXPECT_EQ(verifyText(text, nullptr, true, &path, 1), 0) << ::testing::PrintToString(last_);
    // Without a path the file cannot be checked.
    EXPECT_EQ(verifyText(text, nullptr, false), ERR_DOC_DIGEST) << ::testing::PrintToString(last_);
    // A changed outside file.
    writeFile(ext, "outside the container, changed\n");
    // The file changes but the digest the element carries does not, so the comparison fails with
    // ERR_COMPARE rather than a digest error.
    EXPECT_EQ(verifyText(text, nullptr, false, &path, 1), ERR_COMPARE) << ::testing::PrintToString(last_);
    // The digest the element carries, changed together with the file.
    const std::string dig = tsrktest::sha1Of(readFile(ext));
    char b64[64] = {0};
    int bl = sizeof b64;
    encode(reinterpret_cast<const unsigned char*>(dig.data()), 20, reinterpret_cast<unsigned char*>(b64), &bl);
    std::string changed = text;
    // The attribute value is cut between the quotes, searching from the ext.bin element. Only the
    // prefix up to the old value is replaced, so the closing quote stays.
    std::string old = between(changed, "DigestValue=\"", "\"", "Filename=\"ext.bin\"");
    ASSERT_FALSE(old.empty());
    ASSERT_TRUE(replaceOnce(changed, "DigestValue=\"" + old, std::string("DigestValue=\"") + b64 + "\n",
                            "Filename=\"ext.bin\""));
    // The element now agrees with the file, yet the signature still holds the old digest, so the
    // failure is ERR_DOC_DIGEST.
    EXPECT_EQ(verifyText(changed, nullptr, false, &path, 1), ERR_DOC_DIGEST) << ::testing::PrintToString(last_);
}

TEST_P(ContainerVerify, DataFileThatNoSignatureReferences) {
    // b.txt is added after signing and confirming, so no signature references it.
    auto r = responder(pkiPath("ocsp.pem"), pkiPath("ocsp.key"));
    DocPtr doc = newDoc({"a.txt"});
    SignatureInfo* sig = sign(doc.get());
    ASSERT_EQ(confirm(doc.get(), sig, *r, chain_.ocsp.get()), 0) << ::testing::PrintToString(drainErrors());
    // A data file added after signing.
    DataFile* df = nullptr;
    std::string b = dir_.file("b.txt");
    ASSERT_EQ(DataFile_new(&df, doc.get(), nullptr, b.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0, nullptr, 0,
                           nullptr, nullptr),
              0);
    ASSERT_EQ(calculateDataFileSizeAndDigest(doc.get(), df->szId, b.c_str(), DIGEST_SHA1), 0);
    std::string text = readFile(write(doc.get()));
    // Checking each signature passes because every reference still matches. The whole-document
    // check fails with ERR_DOC_DIGEST because of the unreferenced file.
    EXPECT_EQ(verifyText(text, nullptr, false), 0) << ::testing::PrintToString(last_);
    EXPECT_EQ(verifyText(text), ERR_DOC_DIGEST) << ::testing::PrintToString(last_);
}

TEST_P(ContainerVerify, TwoSignaturesWithOneIdNeverVerify) {
    // The first signature takes whatever Id the library gives it. The second is given "S0"
    // explicitly, which the test expects to repeat the first signature's Id. Both signatures must
    // then fail in both variants.
    DocPtr doc = newDoc({"a.txt"});
    sign(doc.get());
    SignatureInfo* s1 = nullptr;
    ASSERT_EQ(SignatureInfo_new(&s1, doc.get(), "S0"), 0);
    ASSERT_EQ(addAllDocInfos(doc.get(), s1), 0);
    ASSERT_EQ(calculateSigInfoSignature(doc.get(), s1, 0, pkiPath("signer2048.key").c_str(), tsrktest::kPkiPassword,
                                        pkiPath("signer2048.pem").c_str()),
              0);
    EXPECT_EQ(verifySignatureInfoCERT(doc.get(), doc->pSignatures[0], chain_.inter.get(), nullptr, 1, nullptr, 0),
              ERR_SIGNATURE);
    EXPECT_EQ(verifySignatureInfo(doc.get(), doc->pSignatures[1], pkiPath("interca.pem").c_str(), nullptr, 1,
                                  nullptr, 0),
              ERR_SIGNATURE);
    clearErrors();
}

// A signature over many data files, one of them detached (the caller's
// paths name another file first, and the detached one twice: the first path
// given for a name is the one read). It verifies through both variants; a
// data file changed in the middle fails the verification, and checking each
// reference on its own names that data file and no other.
TEST_P(ContainerVerify, SignatureOverManyDataFiles) {
    // 400 embedded files plus ext.bin inserted at index 100 give 401 data files. Data file Ids
    // follow list positions, so m249.txt ends up as D250.
    constexpr int kFiles = 400;
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back("m" + std::to_string(i) + ".txt");
        writeFile(dir_.file(files.back()), "document " + std::to_string(i) + "\n");
    }
    files.insert(files.begin() + 100, "ext.bin");
    DocPtr doc = newDoc(files);
    sign(doc.get());
    const std::string text = readFile(write(doc.get()));
    std::string ext = dir_.file("ext.bin"), missing = dir_.file("missing.bin");
    // m7.txt is embedded yet given a missing path. ext.bin appears twice, and only the first entry
    // points at the real file, so verification passes only if embedded files ignore their path and
    // the first match for a name is used.
    FilePath paths[] = {{const_cast<char*>("m7.txt"), &missing[0]},
                        {const_cast<char*>("ext.bin"), &ext[0]},
                        {const_cast<char*>("ext.bin"), &missing[0]}};
    // Any read that does not yield exactly one signature and 401 data files gives -1. Both
    // verification variants must agree, and the certificate variant's code is returned.
    auto check = [&](const std::string& t, std::vector<std::string>* failing) {
        const std::string file = dir_.file("many.tsrk");
        writeFile(file, t);
        SignedDoc* raw = nullptr;
        EXPECT_EQ(tsrkSaxReadSignedDocFromFile(&raw, file.c_str(), 0, 1 << 20), 0);
        DocPtr d(raw);
        if (!d || d->nSignatures != 1 || d->nDataFiles != kFiles + 1) return -1;
        SignatureInfo* sig = d->pSignatures[0];
        const int cert = verifySignatureInfoCERT(d.get(), sig, chain_.inter.get(), file.c_str(), 1, paths, 3);
        const int byFile = verifySignatureInfo(d.get(), sig, pkiPath("interca.pem").c_str(), file.c_str(), 1, paths, 3);
        EXPECT_EQ(cert, byFile);
        for (int i = 0; failing && i < sig->nDocs; ++i) {
            const char* id = sig->pDocs[i]->szDocId;
            // Detached references are skipped because verifySigDocDigest is called without the
            // caller's paths.
            if (std::strcmp(getDataFileWithId(d.get(), id)->szContentType, CONTENT_DETATCHED) == 0) continue;
            if (verifySigDocDigest(d.get(), sig, sig->pDocs[i], nullptr, file.c_str()) != 0) failing->push_back(id);
        }
        clearErrors();
        return cert;
    };
    std::vector<std::string> failing;
    EXPECT_EQ(check(text, &failing), 0) << ::testing::PrintToString(drainErrors());
    EXPECT_TRUE(failing.empty()) << ::testing::PrintToString(failing);
    // The body of D250 ("document 249"), one character changed.
    std::string changed = text;
    const size_t tag = changed.find("Id=\"D250\"");
    ASSERT_NE(tag, std::string::npos);
    // The body starts right after the '>' closing the D250 opening tag. The compare checks that
    // the expected first four base64 characters are there, so the edit lands on the right data.
    // Replacing the first with 'Y' changes the decoded content.
    const size_t body = changed.find('>', tag) + 1;
    ASSERT_EQ(changed.compare(body, 4, "ZG9j"), 0) << changed.substr(body, 20);
    changed[body] = 'Y';
    // `failing` is reused; it is known to be empty after the baseline check, so exactly D250 must
    // be added.
    EXPECT_EQ(check(changed, &failing), ERR_DOC_DIGEST);
    EXPECT_EQ(failing, std::vector<std::string>{"D250"});
}

INSTANTIATE_TEST_SUITE_P(Versions, ContainerVerify, ::testing::Values("1.0", "1.1", "1.2", "1.3"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                             // Test names may not contain dots, so the dots are removed from the
                             // version: "1.3" gives "v13".
                             std::string n = "v" + i.param;
                             n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
                             return n;
                         });

}  // namespace

namespace {

// A second data file with the Id of a signed one, added to a container
// model (the reader refuses such files): the signature check sees two data
// files for one reference and fails.
TEST_P(ContainerVerify, SecondDataFileWithASignedIdIsCaught) {
    // The duplicate is added straight into the container model, bypassing the reader that would
    // refuse it. The first check confirms the signature was valid before the duplicate existed.
    DocPtr doc = newDoc({"a.txt"});
    sign(doc.get());
    ASSERT_EQ(verifySignatureInfoCERT(doc.get(), doc->pSignatures[0], chain_.inter.get(), nullptr, 1, nullptr, 0), 0)
        << ::testing::PrintToString(drainErrors());
    DataFile* dup = nullptr;
    std::string b = dir_.file("b.txt");
    ASSERT_EQ(DataFile_new(&dup, doc.get(), "D0", b.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0, nullptr, 0,
                           "sha1", nullptr),
              0);
    // Even one that carries the same digest as the signed one.
    ASSERT_EQ(tsrkDataFile_SetDigestValue(dup, static_cast<const unsigned char*>(doc->pDataFiles[0]->mbufDigest.pMem),
                                          doc->pDataFiles[0]->mbufDigest.nLen),
              0);
    EXPECT_EQ(verifySignatureInfoCERT(doc.get(), doc->pSignatures[0], chain_.inter.get(), nullptr, 1, nullptr, 0),
              ERR_DOC_DIGEST);
    EXPECT_EQ(verifySignatureInfo(doc.get(), doc->pSignatures[0], pkiPath("interca.pem").c_str(), nullptr, 1,
                                  nullptr, 0),
              ERR_DOC_DIGEST);
    clearErrors();
}

}  // namespace
