// Recipients kept in the configuration, the original-content properties and
// the meta-info readers of encrypted documents.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "EncTestSupport.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

// The Base64 of the certificate's DER on one line, made by OpenSSL directly.
std::string certBase64(X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    EXPECT_GT(len, 0);
    // Base64 turns every 3 input bytes, rounded up, into 4 characters, and one more byte holds the
    // NUL that EVP_EncodeBlock writes. For example, 1000 DER bytes give 4 * 334 = 1336 characters
    // plus the NUL.
    std::string out(4 * ((static_cast<size_t>(len) + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock writes no line breaks and returns the number of characters without the NUL,
    // so the result is the one-line form the configuration keeps.
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), der, len);
    // i2d_X509 was given a null buffer pointer, so it allocated the DER itself, and that buffer
    // must go back through OPENSSL_free.
    OPENSSL_free(der);
    // Cutting to the returned count drops the trailing NUL, so the string compares equal to a
    // stored value that has none.
    out.resize(static_cast<size_t>(n));
    return out;
}

// A deleter that gives records back to tencRecvInfo_free, so a RecvPtr frees what tencRecvInfo_new
// or tencRecvInfo_findById handed out.
struct RecvFree {
    void operator()(TEncRecvInfo* p) const { tencRecvInfo_free(p); }
};
using RecvPtr = std::unique_ptr<TEncRecvInfo, RecvFree>;

// A list freed with the library's function when it goes.
struct RecvList {
    // The list starts empty; tencRecvInfo_findAll fills it, and the destructor frees the items and
    // the array even when an assertion leaves the test early.
    TEncRecvInfoList l{0, nullptr};
    ~RecvList() { tencRecvInfoList_free(&l); }
    // The identifiers in list order, with "(null)" for a record without one, so a whole list is
    // checked in one comparison.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (int i = 0; i < l.nItems; ++i) out.push_back(l.pItems[i]->szId ? l.pItems[i]->szId : "(null)");
        return out;
    }
};

// Null becomes "(null)", because building a std::string from a null pointer is undefined.
std::string str(const char* s) { return s ? s : "(null)"; }

// A private item's value in the global store, or "(none)".
std::string item(const std::string& key) {
    // ConfigItem_lookup gives null for a key that is not there, and "(none)" keeps that case apart
    // from an empty value.
    const char* v = ConfigItem_lookup(key.c_str());
    return v ? v : "(none)";
}

// Each test gets its own sandboxed configuration and a store loaded fresh from it.
class RecvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test PKI files must be present before any certificate is loaded.
        TSRK_REQUIRE_TEST_PKI();
        // The sandbox member is constructed before SetUp runs, so this store is loaded from the
        // sandbox's files.
        ASSERT_EQ(initConfigStore(nullptr), ERR_OK);
        // Errors left over from loading are dropped, so that later hasUnreadErrors and drainErrors
        // checks see only the test's own errors.
        clearErrors();
    }
    // Errors that a test leaves queued would otherwise carry into the next test.
    void TearDown() override { clearErrors(); }

    // A record for `id` holding a copy of a test PKI certificate.
    RecvPtr record(const char* id, const char* name, const std::string& certName, const char* keyName = nullptr,
                   const char* carried = nullptr) {
        // pkiCert loads a fresh copy each time, so every record owns a certificate of its own.
        X509Owner cert = pkiCert(certName + ".pem");
        TEncRecvInfo* r = nullptr;
        EXPECT_EQ(tencRecvInfo_new(&r, id, name, keyName, carried, cert.get()), ERR_OK);
        // On success the record has taken the certificate, so the owner must let go of it; on
        // failure the owner still frees it. Without this there is either a double free or a leak.
        if (r) cert.release();
        return RecvPtr(r);
    }
    void store(const char* id, const char* name, const std::string& certName, const char* keyName = nullptr,
               const char* carried = nullptr) {
        RecvPtr r = record(id, name, certName, keyName, carried);
        ASSERT_TRUE(r);
        // The identifier is streamed into the failure message, so a failed store names the
        // recipient that caused it.
        ASSERT_EQ(tencRecvInfo_store(r.get()), ERR_OK) << id;
    }

    // Holds the test's global and private configuration files for the life of the fixture. It is
    // destroyed after TearDown.
    ConfigSandbox sandbox;
};

TEST_F(RecvTest, StoredRecipientIsFoundEqualAndSurvivesTheFile) {
    // Names left over from an earlier form of alice go when she is stored
    // without them.
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "RECV_alice_KEY_NAME", "old"), ERR_OK);
    // These items come before the store, so the test can show that storing without key names
    // removes both of the old ones.
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "RECV_alice_CARRIED_KEY_NAME", "old"), ERR_OK);
    // A record is stored as private items keyed RECV_<id>_<field>: RECIPIENT, CERT, KEY_NAME and
    // CARRIED_KEY_NAME.
    store("alice", "Alice Example", "signer2048");
    X509Owner cert = pkiCert("signer2048.pem");
    EXPECT_EQ(item("RECV_alice_RECIPIENT"), "Alice Example");
    // The certificate is kept as the one-line Base64 of its DER, exactly what certBase64 computes.
    EXPECT_EQ(item("RECV_alice_CERT"), certBase64(cert.get()));
    EXPECT_EQ(item("RECV_alice_KEY_NAME"), "(none)");
    EXPECT_EQ(item("RECV_alice_CARRIED_KEY_NAME"), "(none)");

    // The same checks run against the store passed in, so the global store can be reached both
    // through nullptr and through &g_configStore.
    auto expectAlice = [&](ConfigurationStore* from) {
        // The out pointer is preset to a non-null value, so finding it non-null afterwards proves
        // that findById wrote it.
        TEncRecvInfo* raw = reinterpret_cast<TEncRecvInfo*>(1);
        ASSERT_EQ(tencRecvInfo_findById(from, &raw, "alice"), ERR_OK);
        // The pointer is owned before any assertion, so the record is freed even if the test stops
        // here.
        RecvPtr r(raw);
        ASSERT_TRUE(r);
        EXPECT_EQ(str(r->szId), "alice");
        EXPECT_EQ(str(r->szRecipient), "Alice Example");
        EXPECT_EQ(r->szKeyName, nullptr);
        EXPECT_EQ(r->szCarriedKeyName, nullptr);
        // X509_cmp returns 0 for equal certificates, so the stored Base64 decoded back to the same
        // certificate.
        EXPECT_EQ(X509_cmp(r->pCert, cert.get()), 0);
    };
    // A null store stands for the global one.
    expectAlice(nullptr);
    expectAlice(&g_configStore);

    // Written, read back by a new set-up, and still the same recipient.
    setPrivateConfigFile(sandbox.privateFile().c_str());
    // The private items are written to the sandbox file set just before.
    ASSERT_EQ(writePrivateConfigFile(), ERR_OK);
    // The certificate line in the file is the whole Base64 on one line, followed by a newline.
    EXPECT_NE(readFile(sandbox.privateFile()).find("RECV_alice_CERT=" + certBase64(cert.get()) + "\n"),
              std::string::npos);
    // Tearing the store down and loading it again means the recipient below can only come from the
    // file just written.
    cleanupConfigStore(nullptr);
    ASSERT_EQ(initConfigStore(nullptr), ERR_OK);
    expectAlice(nullptr);

    // An identifier nobody stored: no record, no error.
    TEncRecvInfo* none = reinterpret_cast<TEncRecvInfo*>(1);
    // An unknown identifier is not a failure: the call succeeds and sets the out pointer to null.
    EXPECT_EQ(tencRecvInfo_findById(nullptr, &none, "bob"), ERR_OK);
    EXPECT_EQ(none, nullptr);
    // No error is queued for the miss either.
    EXPECT_EQ(hasUnreadErrors(), 0);
}

TEST_F(RecvTest, NamesWithLineBreaksAreStoredOnOneLineAndRemovedAgain) {
    // Line breaks appear in the name, the key name and the carried key name, as CR LF, LF and a
    // lone CR.
    RecvPtr r = record("carol", "Carol\r\nSmith", "signer1024", "key\nname", "carried\r");
    ASSERT_TRUE(r);
    ASSERT_EQ(tencRecvInfo_store(r.get()), ERR_OK);
    // Storing removes the line breaks from the record itself, not only from the stored copy:
    // "Carol\r\nSmith" becomes "CarolSmith".
    EXPECT_EQ(str(r->szRecipient), "CarolSmith");
    EXPECT_EQ(item("RECV_carol_RECIPIENT"), "CarolSmith");
    EXPECT_EQ(item("RECV_carol_KEY_NAME"), "keyname");
    EXPECT_EQ(item("RECV_carol_CARRIED_KEY_NAME"), "carried");
    // An identifier that only starts with "carol" checks that delete matches the whole identifier
    // and not a prefix.
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "RECV_carolx_CERT", "other"), ERR_OK);
    EXPECT_EQ(tencRecvInfo_delete(r.get()), ERR_OK);
    // Deleting removes every field of the recipient, including the certificate.
    for (const char* k : {"RECIPIENT", "KEY_NAME", "CARRIED_KEY_NAME", "CERT"})
        EXPECT_EQ(item(std::string("RECV_carol_") + k), "(none)") << k;
    EXPECT_EQ(item("RECV_carolx_CERT"), "other");
}

TEST_F(RecvTest, FindAllListsEveryRecipientOnceUnderItsWholeIdentifier) {
    // The global file holds dave and an older alice; the private items
    // override alice and come after it.
    X509Owner c1024 = pkiCert("signer1024.pem");
    X509Owner c2048 = pkiCert("signer2048.pem");
    // Besides dave and an older alice, the file holds RECVNOTE and RECV_CERT, which have no
    // RECV_<id>_<field> form and must not turn into recipients.
    writeFile(sandbox.global(), "RECV_dave_CERT=" + certBase64(c1024.get()) +
                                    "\nRECV_alice_CERT=" + certBase64(c1024.get()) +
                                    "\nRECV_alice_RECIPIENT=Old Alice\nRECVNOTE=x\nRECV_CERT=x\n");
    // Loading again brings the newly written global file into the store.
    cleanupConfigStore(nullptr);
    ASSERT_EQ(initConfigStore(nullptr), ERR_OK);
    store("alice", "Alice", "signer2048");
    store("bob", "Bob", "recipient3072", "bob-key");
    // An identifier ending in "_alice" must stay one recipient and not be mistaken for alice.
    store("dept_alice", "Department", "signer4096");

    RecvList list;
    list.l.nItems = 7;  // reset, not read
    // Recipients from the global file come first, in file order, and private-only ones follow in
    // the order they were stored.
    ASSERT_EQ(tencRecvInfo_findAll(&list.l), ERR_OK);
    // alice appears once, in her position from the global file, even though private items exist
    // for her too.
    EXPECT_EQ(list.ids(), (std::vector<std::string>{"dave", "alice", "bob", "dept_alice"}));
    ASSERT_EQ(list.l.nItems, 4);
    // alice's private values replace the global ones: the name "Alice" and the 2048-bit
    // certificate, not "Old Alice" and the 1024-bit one.
    EXPECT_EQ(str(list.l.pItems[1]->szRecipient), "Alice");
    EXPECT_EQ(X509_cmp(list.l.pItems[1]->pCert, c2048.get()), 0);
    EXPECT_EQ(str(list.l.pItems[2]->szKeyName), "bob-key");
    EXPECT_EQ(str(list.l.pItems[3]->szRecipient), "Department");
    // dave has only a CERT item, so his recipient name stays null.
    EXPECT_EQ(list.l.pItems[0]->szRecipient, nullptr);

    // Removing one identifier from the list keeps the others in order.
    ASSERT_EQ(tencRecvInfoList_add(&list.l, record("bob", nullptr, "signer1024").release()), ERR_OK);
    // The list now holds bob twice: the found one at index 2 and the added one at the end.
    // Deleting "bob" removes both and keeps dave, alice and dept_alice in order.
    EXPECT_EQ(tencRecvInfoList_delete(&list.l, "bob"), ERR_OK);
    EXPECT_EQ(list.ids(), (std::vector<std::string>{"dave", "alice", "dept_alice"}));
    // An identifier not in the list leaves it as it was and is not an error.
    EXPECT_EQ(tencRecvInfoList_delete(&list.l, "nobody"), ERR_OK);
    EXPECT_EQ(list.l.nItems, 3);
    // Freeing resets the list to zero items and a null array, so the destructor's later call has
    // nothing left to free.
    EXPECT_EQ(tencRecvInfoList_free(&list.l), ERR_OK);
    EXPECT_EQ(list.l.nItems, 0);
    EXPECT_EQ(list.l.pItems, nullptr);
}

TEST_F(RecvTest, FindAllPassesOverWhatCannotBeReadAndSaysSo) {
    X509Owner cert = pkiCert("signer2048.pem");
    // An identifier one character over TENC_RECV_ID_MAX.
    const std::string tooLong(TENC_RECV_ID_MAX + 1, 'l');
    // Three entries follow: a certificate that does not decode, an identifier that is too long
    // with a good certificate, and one good recipient.
    writeFile(sandbox.global(), "RECV_broken_CERT=bm90IGEgY2VydGlmaWNhdGU=\nRECV_" + tooLong +
                                    "_CERT=" + certBase64(cert.get()) + "\nRECV_ok_CERT=" + certBase64(cert.get()) +
                                    "\n");
    cleanupConfigStore(nullptr);
    ASSERT_EQ(initConfigStore(nullptr), ERR_OK);
    // What the broken certificate text gives when decoded on its own.
    X509* none = nullptr;
    // Decoding the broken value on its own gives the exact error code that findAll must return, so
    // the code is not written into the test. The 24 is the length of that text.
    const int decodeErr = tsrkDecodeX509PEMData(&none, "bm90IGEgY2VydGlmaWNhdGU=", 24);
    ASSERT_NE(decodeErr, ERR_OK);
    // The probe queued errors of its own; they are dropped so that only findAll's errors are
    // drained below.
    clearErrors();
    RecvList list;
    // findAll keeps going past entries it cannot read, returns the first failure, and still lists
    // what it could read.
    EXPECT_EQ(tencRecvInfo_findAll(&list.l), decodeErr);  // the first failure
    EXPECT_EQ(list.ids(), std::vector<std::string>{"ok"});
    const std::vector<int> errors = drainErrors();
    // The identifier that is too long shows up as ERR_BUF_LEN among the queued errors, even though
    // another error was returned.
    EXPECT_NE(std::find(errors.begin(), errors.end(), ERR_BUF_LEN), errors.end());
}

TEST_F(RecvTest, IdentifiersThatCouldMixRecipientsAreRefused) {
    // "a" is stored with both key names, so the refused "a_CARRIED" can be shown not to have
    // touched them.
    store("a", "A", "signer1024", "a-key", "a-carried");
    // TENC_RECV_ID_MAX characters are accepted and one more is refused.
    const std::string longest(TENC_RECV_ID_MAX, 'x');
    const std::string tooLong(TENC_RECV_ID_MAX + 1, 'x');
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"a_b", true},         {"dept_alice_CERT", true}, {longest, true},    {"x_CARRIEDX", true},
        {"", false},           {tooLong, false},          {"a=b", false},     {"a\nb", false},
        {"tab\there", false},  {"a_CARRIED", false},      {"_CARRIED", false},
    };
    // "a_CARRIED" would produce the key RECV_a_CARRIED_KEY_NAME, which belongs to "a", so it is
    // refused. "x_CARRIEDX" produces no key of another recipient and is accepted. The characters
    // '=', newline and tab are refused too.
    for (const Case& c : cases) {
        // Each failure message names the identifier that caused it.
        SCOPED_TRACE(c.id);
        RecvPtr r = record(c.id.c_str(), "N", "signer2048", "K");
        ASSERT_TRUE(r);
        TEncRecvInfo* found = nullptr;
        if (c.valid) {
            // A valid identifier must store, be found with its key name "K", and be deleted again,
            // so the next case starts from a clean store.
            EXPECT_EQ(tencRecvInfo_store(r.get()), ERR_OK);
            EXPECT_EQ(tencRecvInfo_findById(nullptr, &found, c.id.c_str()), ERR_OK);
            RecvPtr owned(found);
            ASSERT_TRUE(owned);
            EXPECT_EQ(str(owned->szKeyName), "K");
            EXPECT_EQ(tencRecvInfo_delete(r.get()), ERR_OK);
        } else {
            // An invalid identifier is refused the same way, with ERR_BUF_LEN, by store, delete
            // and find alike.
            EXPECT_EQ(tencRecvInfo_store(r.get()), ERR_BUF_LEN);
            EXPECT_EQ(tencRecvInfo_delete(r.get()), ERR_BUF_LEN);
            EXPECT_EQ(tencRecvInfo_findById(nullptr, &found, c.id.c_str()), ERR_BUF_LEN);
            // A refused lookup leaves the out pointer null.
            EXPECT_EQ(found, nullptr);
        }
        // Each refusal queues errors, so they are cleared case by case.
        clearErrors();
    }
    // "a" still has its own names: "a_CARRIED" could not take its KEY_NAME.
    EXPECT_EQ(item("RECV_a_KEY_NAME"), "a-key");
    // Every refusal above left alice's own names in place.
    EXPECT_EQ(item("RECV_a_CARRIED_KEY_NAME"), "a-carried");
    // Every key written, including those of the longest identifier, is shorter than
    // TENC_RECV_KEY_LEN, so it fits a buffer of that size together with its NUL.
    for (int i = 0; i < g_configStore.nItems; ++i)
        EXPECT_LT(std::strlen(g_configStore.pItems[i]->szKey), static_cast<size_t>(TENC_RECV_KEY_LEN));
}

TEST_F(RecvTest, LargeCertificateIsStoredOnOneLineAndReadBack) {
    // A certificate of about 18 KB: a long comment extension, signed again.
    X509Owner big(X509_dup(pkiCert("signer2048.pem").get()));
    // The matching private key is needed to sign again after the certificate has been changed.
    EvpPkeyOwner key = pkiKey("signer2048.key");
    // 18000 comment characters push the certificate's Base64 past 16 KB, as checked below.
    std::string comment(18000, 'c');
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASSERT_EQ(ASN1_STRING_set(text, comment.data(), static_cast<int>(comment.size())), 1);
    // The comment string is encoded into the extension, so it can be freed right after.
    ASSERT_EQ(X509_add1_ext_i2d(big.get(), NID_netscape_comment, text, 0, X509V3_ADD_DEFAULT), 1);
    ASN1_IA5STRING_free(text);
    // Adding an extension breaks the old signature, so the certificate is signed again; X509_sign
    // returns the signature size, which is positive on success.
    ASSERT_GT(X509_sign(big.get(), key.get(), EVP_sha256()), 0);
    const std::string b64 = certBase64(big.get());
    // A single line of more than 16 KB must survive both writing and reading the file.
    ASSERT_GT(b64.size(), 16u * 1024);

    // The record takes this copy, and big stays with the test for the comparison at the end.
    X509* copy = X509_dup(big.get());
    TEncRecvInfo* raw = nullptr;
    ASSERT_EQ(tencRecvInfo_new(&raw, "big", "Big", nullptr, nullptr, copy), ERR_OK);
    RecvPtr r(raw);
    ASSERT_EQ(tencRecvInfo_store(r.get()), ERR_OK);
    setPrivateConfigFile(sandbox.privateFile().c_str());
    ASSERT_EQ(writePrivateConfigFile(), ERR_OK);
    // Even this long certificate is written on one line, with no breaks inside it.
    EXPECT_NE(readFile(sandbox.privateFile()).find("RECV_big_CERT=" + b64 + "\n"), std::string::npos);
    cleanupConfigStore(nullptr);
    // Loading again from the file means the lookup below reads the long line back.
    ASSERT_EQ(initConfigStore(nullptr), ERR_OK);
    TEncRecvInfo* found = nullptr;
    ASSERT_EQ(tencRecvInfo_findById(nullptr, &found, "big"), ERR_OK);
    RecvPtr owned(found);
    ASSERT_TRUE(owned);
    EXPECT_EQ(X509_cmp(owned->pCert, big.get()), 0);
}

TEST_F(RecvTest, MandatoryArgumentsAndOwnership) {
    X509Owner cert = pkiCert("signer2048.pem");
    TEncRecvInfo* r = reinterpret_cast<TEncRecvInfo*>(1);
    // A null out pointer is refused before anything is allocated.
    EXPECT_EQ(tencRecvInfo_new(nullptr, "a", nullptr, nullptr, nullptr, cert.get()), ERR_NULL_PARAM);
    EXPECT_EQ(tencRecvInfo_new(&r, nullptr, nullptr, nullptr, nullptr, cert.get()), ERR_NULL_PARAM);
    // A failed call with a valid out pointer sets it to null, overwriting the non-null value
    // preset above.
    EXPECT_EQ(r, nullptr);
    // A certificate is required as well.
    EXPECT_EQ(tencRecvInfo_new(&r, "a", nullptr, nullptr, nullptr, nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencRecvInfo_free(nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencRecvInfo_store(nullptr), ERR_NULL_PARAM);
    // A record with every field null is refused by store and by delete.
    TEncRecvInfo empty = {nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(tencRecvInfo_store(&empty), ERR_NULL_PARAM);
    EXPECT_EQ(tencRecvInfo_delete(&empty), ERR_NULL_PARAM);
    EXPECT_EQ(tencRecvInfo_findById(nullptr, nullptr, "a"), ERR_NULL_PARAM);
    EXPECT_EQ(tencRecvInfo_findById(nullptr, &r, nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencRecvInfo_findAll(nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencRecvInfoList_add(nullptr, nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencRecvInfoList_free(nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencRecvInfoList_delete(nullptr, "a"), ERR_NULL_PARAM);
    // removeNewlines reports a null string by returning null; it has no error code.
    EXPECT_EQ(removeNewlines(nullptr), nullptr);
    // The null-argument calls above queued errors, which are dropped here.
    clearErrors();
    // The record takes the certificate (the sanitizer build sees a leak or
    // a double free otherwise).
    ASSERT_EQ(tencRecvInfo_new(&r, "a", "A", nullptr, nullptr, cert.release()), ERR_OK);
    // Freeing the record frees the certificate it took; the test still holds no pointer to it.
    EXPECT_EQ(tencRecvInfo_free(r), ERR_OK);
}

TEST(RemoveNewlines, RemovesEveryLineBreakInPlace) {
    // The cases are: empty, nothing to remove, only CR LF, breaks between and after characters,
    // leading breaks, and a tab, which stays.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"abc", "abc"}, {"\r\n", ""}, {"a\nb\r\nc\r", "abc"}, {"\n\n\nx", "x"}, {"tab\tstays", "tab\tstays"}};
    for (const auto& c : cases) {
        // removeNewlines edits the string in place, so it gets a writable, NUL-terminated copy.
        std::vector<char> buf(c.first.begin(), c.first.end());
        buf.push_back(0);
        // The return value is the same pointer that was passed in.
        EXPECT_EQ(removeNewlines(buf.data()), buf.data());
        EXPECT_EQ(std::string(buf.data()), c.second);
    }
}

// ---------------------------------------------------------------- original content

EncDataPtr newEncDoc() {
    // Creates a fresh AES-128 document. A new document already carries the version properties that
    // the meta-info tests read.
    TEncEncryptedData* raw = nullptr;
    EXPECT_EQ(tencEncryptedData_new(&raw, TENC_XMLNS_XMLENC, TENC_ENC_METHOD_AES128, nullptr, nullptr,
                                    "application/octet-stream"),
              ERR_OK);
    return EncDataPtr(raw);
}

struct Fields {
    char name[TENC_ORIG_FIELD_LEN], size[TENC_ORIG_FIELD_LEN], mime[TENC_ORIG_FIELD_LEN], dfId[TENC_ORIG_FIELD_LEN];
    int find(const TEncEncryptedData* d, int idx) {
        // Every byte is set to 'Z' first, so the test can see which bytes findByIndex wrote and
        // which it left alone.
        std::memset(this, 'Z', sizeof(*this));
        // The fixed-size form: each buffer is TENC_ORIG_FIELD_LEN bytes.
        return tencOrigContent_findByIndex(d, idx, name, size, mime, dfId);
    }
    // Each field is read up to its NUL, so a field that was never written would show as a run of
    // 'Z'.
    std::vector<std::string> all() const { return {name, size, mime, dfId}; }
};

TEST(OrigContent, AddedFieldsAreFoundByIndex) {
    EncDataPtr d = newEncDoc();
    // The version properties that a new document carries are not counted; only original-content
    // entries are.
    EXPECT_EQ(tencOrigContent_count(d.get()), 0);
    ASSERT_EQ(tencOrigContent_add(d.get(), "OC0", "a.txt", "12", "text/plain", "D0"), ERR_OK);
    // An entry may have no identifier.
    ASSERT_EQ(tencOrigContent_add(d.get(), nullptr, "b.pdf", "3000", "application/pdf", "D1"), ERR_OK);
    EXPECT_EQ(tencOrigContent_count(d.get()), 2);
    // Each entry is an "orig_file" property whose content joins name, size, MIME type and
    // data-file id with '|'.
    const TEncEncryptionProperty* p = tencEncryptedData_FindEncryptionPropertyByName(d.get(), "orig_file");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(str(p->szContent), "a.txt|12|text/plain|D0");
    EXPECT_EQ(str(p->szId), "OC0");
    // No target is set.
    EXPECT_EQ(p->szTarget, nullptr);
    // The second entry, added without an identifier, is the last property, so add appends.
    EXPECT_EQ(tencEncryptedData_GetLastEncryptionProperty(d.get())->szId, nullptr);

    Fields f;
    EXPECT_EQ(f.find(d.get(), 0), ERR_OK);
    EXPECT_EQ(f.all(), (std::vector<std::string>{"a.txt", "12", "text/plain", "D0"}));
    EXPECT_EQ(f.find(d.get(), 1), ERR_OK);
    EXPECT_EQ(f.all(), (std::vector<std::string>{"b.pdf", "3000", "application/pdf", "D1"}));
    // An index past the end, a negative one, or a far-off one is not an error: all four fields
    // come back empty, and no error is queued.
    for (int idx : {2, -1, 1000}) {
        EXPECT_EQ(f.find(d.get(), idx), ERR_OK);
        EXPECT_EQ(f.all(), (std::vector<std::string>{"", "", "", ""}));
    }
    EXPECT_EQ(hasUnreadErrors(), 0);
}

TEST(OrigContent, BarsInsideFieldsSplitBackIntoTheirFields) {
    // Names with bars, percent signs and sequences that look like escapes of them, all of which
    // must come back exactly as given.
    const char* names[] = {"a|b.txt", "|", "||", "50%.txt", "%7C", "%7c|%25", "%25%", "%", "%%7C%2", "", "plain"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EncDataPtr d = newEncDoc();
        ASSERT_EQ(tencOrigContent_add(d.get(), nullptr, name, "1", "text/x|y", "D|0"), ERR_OK);
        const std::string content = tencEncryptedData_FindEncryptionPropertyByName(d.get(), "orig_file")->szContent;
        // Whatever the fields hold, the content has exactly three bars, the ones between the four
        // fields.
        EXPECT_EQ(std::count(content.begin(), content.end(), '|'), 3) << content;
        Fields f;
        ASSERT_EQ(f.find(d.get(), 0), ERR_OK);
        // The MIME type and data-file id contain bars too, and they are restored as well.
        EXPECT_EQ(f.all(), (std::vector<std::string>{name, "1", "text/x|y", "D|0"}));
    }
    // Ordinary names are written exactly as given.
    EncDataPtr d = newEncDoc();
    // A percent sign in a name with no bar is left as it is.
    ASSERT_EQ(tencOrigContent_add(d.get(), nullptr, "50% off.txt", "7", "text/plain", "D0"), ERR_OK);
    EXPECT_EQ(str(tencEncryptedData_FindEncryptionPropertyByName(d.get(), "orig_file")->szContent),
              "50% off.txt|7|text/plain|D0");
}

// Any four fields, made of the characters the escapes are built from, come
// back unchanged, and every content has exactly three separators.
TEST(OrigContent, EveryFieldRoundTrips) {
    // A fixed seed gives the same 3000 cases on every run.
    std::mt19937 gen(15);
    // sizeof - 1 below leaves the NUL of the literal out of the choices.
    const char alphabet[] = "|%7Cc25a";
    auto field = [&] {
        // Fields are 0 to 9 characters long, so empty fields occur too.
        std::string f(gen() % 10, ' ');
        for (char& c : f) c = alphabet[gen() % (sizeof(alphabet) - 1)];
        return f;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::vector<std::string> in{field(), field(), field(), field()};
        EncDataPtr d = newEncDoc();
        ASSERT_EQ(tencOrigContent_add(d.get(), nullptr, in[0].c_str(), in[1].c_str(), in[2].c_str(), in[3].c_str()),
                  ERR_OK);
        const std::string content = tencEncryptedData_FindEncryptionPropertyByName(d.get(), "orig_file")->szContent;
        ASSERT_EQ(std::count(content.begin(), content.end(), '|'), 3) << content;
        Fields f;
        ASSERT_EQ(f.find(d.get(), 0), ERR_OK);
        // The content is streamed into the failure message, so a broken case shows how it was
        // encoded.
        ASSERT_EQ(f.all(), in) << content;
    }
}

TEST(OrigContent, ContentsWrittenElsewhereSplitAtEachBar) {
    // Content written directly, without add: fields past the fourth are dropped, missing fields
    // come back empty, and a trailing bar gives an empty last field.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"x|1|m|D0|extra", {"x", "1", "m", "D0"}},
        {"x|1", {"x", "1", "", ""}},
        {"", {"", "", "", ""}},
        {"only", {"only", "", "", ""}},
        {"a|b|c|", {"a", "b", "c", ""}},
    };
    for (const auto& c : cases) {
        EncDataPtr d = newEncDoc();
        TEncEncryptionProperty* p = nullptr;
        // The property is made under the name "orig_file" with raw content, bypassing add's
        // encoding, the way another writer could leave it.
        ASSERT_EQ(tencEncryptionProperty_new(d.get(), &p, nullptr, nullptr, "orig_file", c.first), ERR_OK);
        Fields f;
        ASSERT_EQ(f.find(d.get(), 0), ERR_OK);
        EXPECT_EQ(f.all(), c.second) << c.first;
    }
}

TEST(OrigContent, BoundedBuffersAreNeverOverrunNorCut) {
    EncDataPtr d = newEncDoc();
    // With NULs, the fields need 9 bytes for the name, 6 for the size, 11 for the MIME type and 3
    // for the data-file id. The other lengths passed below are exactly these.
    ASSERT_EQ(tencOrigContent_add(d.get(), nullptr, "name.txt", "12345", "text/plain", "D0"), ERR_OK);
    // name.txt needs 9 bytes: with 9 it fits, with 8 nothing is written.
    for (int cap : {9, 8, 1, 0}) {
        // Each failure message names the capacity being tried.
        SCOPED_TRACE(cap);
        // Each buffer has 16 bytes of 'Z', so any write past the given capacity would show.
        std::string name(16, 'Z'), size(16, 'Z'), mime(16, 'Z'), dfId(16, 'Z');
        const int err =
            tencOrigContent_findByIndex_withLen(d.get(), 0, &name[0], cap, &size[0], 6, &mime[0], 11, &dfId[0], 3);
        if (cap == 9) {
            ASSERT_EQ(err, ERR_OK);
            // Only the 9 bytes of "name.txt" and its NUL were written; the rest is untouched.
            EXPECT_EQ(name, std::string("name.txt\0ZZZZZZZ", 16));
            EXPECT_EQ(std::string(size.c_str()), "12345");
            EXPECT_EQ(std::string(mime.c_str()), "text/plain");
            EXPECT_EQ(std::string(dfId.c_str()), "D0");
        } else {
            EXPECT_EQ(err, ERR_BUF_LEN);
            // On a refusal nothing is written past the given capacity.
            EXPECT_EQ(name.substr(static_cast<size_t>(cap)), std::string(16 - static_cast<size_t>(cap), 'Z'));
            if (cap > 0) {
                // With a capacity above zero, the name buffer is left holding an empty string.
                EXPECT_EQ(name[0], 0);
            }
            // With capacity 0 the size buffer is not touched; otherwise it is emptied, just like
            // the name.
            EXPECT_EQ(size[0], cap > 0 ? 0 : 'Z');
        }
        clearErrors();
    }
    // A field longer than the fixed buffers of the plain form is refused.
    EncDataPtr big = newEncDoc();
    // add takes a name of TENC_ORIG_FIELD_LEN characters, but together with its NUL it is one byte
    // too long for Fields' buffers.
    const std::string longName(TENC_ORIG_FIELD_LEN, 'n');
    ASSERT_EQ(tencOrigContent_add(big.get(), nullptr, longName.c_str(), "1", "m", "D0"), ERR_OK);
    Fields f;
    EXPECT_EQ(f.find(big.get(), 0), ERR_BUF_LEN);
    // The refusal empties all four fields, and only their first bytes are written: name[1] still
    // holds the 'Z' fill.
    EXPECT_EQ(f.all(), (std::vector<std::string>{"", "", "", ""}));
    EXPECT_EQ(f.name[1], 'Z');
    clearErrors();
}

TEST(OrigContent, NullArgumentsInOrder) {
    EncDataPtr d = newEncDoc();
    char b[4][TENC_ORIG_FIELD_LEN];
    // The count for a null document is -1, and exactly one ERR_NULL_POINTER is queued.
    EXPECT_EQ(tencOrigContent_count(nullptr), -1);
    EXPECT_EQ(drainErrors(), std::vector<int>{ERR_NULL_POINTER});
    struct Case {
        TEncEncryptedData* doc;
        const char *name, *size, *mime, *dfId;
    } cases[] = {{nullptr, "n", "1", "m", "D"},
                 {d.get(), nullptr, "1", "m", "D"},
                 {d.get(), "n", nullptr, "m", "D"},
                 {d.get(), "n", "1", nullptr, "D"},
                 {d.get(), "n", "1", "m", nullptr}};
    // Each of the five arguments, set to null on its own, gives code 97. No entry is added, as the
    // count that follows shows.
    for (const Case& c : cases) EXPECT_EQ(tencOrigContent_add(c.doc, "id", c.name, c.size, c.mime, c.dfId), 97);
    EXPECT_EQ(tencOrigContent_count(d.get()), 0);
    EXPECT_EQ(tencOrigContent_findByIndex(nullptr, 0, b[0], b[1], b[2], b[3]), ERR_NULL_PARAM);
    // A null output buffer in any position is refused.
    EXPECT_EQ(tencOrigContent_findByIndex(d.get(), 0, b[0], b[1], nullptr, b[3]), ERR_NULL_PARAM);
    // Registering needs a container.
    EXPECT_EQ(tencOrigContent_registerTessark(d.get(), nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(tencOrigContent_registerTessark(nullptr, nullptr), ERR_NULL_PARAM);
    // Asking whether a missing document holds a container is never "yes".
    EXPECT_EQ(tencOrigContent_isTessarkInside(nullptr), 0);
    // The first error drained from this run is ERR_NULL_PARAM.
    EXPECT_EQ(drainErrors().front(), ERR_NULL_PARAM);
}

TEST(OrigContent, ContainerInsideIsToldByMimeTypeOrOriginalMimeType) {
    struct Case {
        const char* mime;
        const char* origMime;
        int inside;
    } cases[] = {{TENC_MIME_TYPE_TESSARK, nullptr, 1},
                 {TENC_MIME_TYPE_ZIP, TENC_MIME_TYPE_TESSARK, 1},
                 {"application/octet-stream", "text/plain", 0},
                 {nullptr, nullptr, 0},
                 {TENC_MIME_TYPE_ZIP, TENC_MIME_TYPE_TESSARK "x", 0}};
    // The cases are: a container MIME type on its own, a zip whose OriginalMimeType names a
    // container, neither, no MIME type at all, and an OriginalMimeType with an extra character,
    // which does not match.
    for (const Case& c : cases) {
        TEncEncryptedData* raw = nullptr;
        // A null MIME type is accepted, and no MimeType is set.
        ASSERT_EQ(tencEncryptedData_new(&raw, nullptr, nullptr, nullptr, nullptr, c.mime), ERR_OK);
        EncDataPtr d(raw);
        TEncEncryptionProperty* p = nullptr;
        // The OriginalMimeType property is added only when the case gives one.
        if (c.origMime) {
            ASSERT_EQ(tencEncryptionProperty_new(d.get(), &p, nullptr, nullptr, "OriginalMimeType", c.origMime),
                      ERR_OK);
        }
        EXPECT_EQ(tencOrigContent_isTessarkInside(d.get()), c.inside) << str(c.mime) << " " << str(c.origMime);
    }
}

TEST(OrigContent, RegisteredContainerListsItsDataFilesInOrder) {
    SignedDoc* raw = nullptr;
    ASSERT_EQ(SignedDoc_new(&raw, "TESSARK-XML", "1.3"), ERR_OK);
    // The container is freed through SignedDoc_free whichever way the test ends.
    std::unique_ptr<SignedDoc, void (*)(SignedDoc*)> doc(raw, SignedDoc_free);
    DataFile* df = nullptr;
    // The first data file is given a full path and a size of 123456; only the base name is
    // recorded.
    ASSERT_EQ(DataFile_new(&df, doc.get(), nullptr, "/some/dir/report.pdf", "EMBEDDED_BASE64", "application/pdf",
                           123456, nullptr, 0, nullptr, nullptr),
              ERR_OK);
    // The second file's name contains a bar, and its size is 0.
    ASSERT_EQ(DataFile_new(&df, doc.get(), nullptr, "notes|v2.txt", "EMBEDDED_BASE64", "text/plain", 0, nullptr, 0,
                           nullptr, nullptr),
              ERR_OK);
    EncDataPtr d = newEncDoc();
    // Registering sets the document's MIME type to the container type and adds one entry for each
    // data file.
    ASSERT_EQ(tencOrigContent_registerTessark(d.get(), doc.get()), ERR_OK);
    EXPECT_EQ(str(tencEncryptedData_GetMimeType(d.get())), TENC_MIME_TYPE_TESSARK);
    EXPECT_EQ(tencOrigContent_isTessarkInside(d.get()), 1);
    ASSERT_EQ(tencOrigContent_count(d.get()), 2);
    Fields f;
    ASSERT_EQ(f.find(d.get(), 0), ERR_OK);
    // The entries follow the data files in the order they were added, with data-file ids D0 and
    // D1.
    EXPECT_EQ(f.all(), (std::vector<std::string>{"report.pdf", "123456", "application/pdf", "D0"}));
    ASSERT_EQ(f.find(d.get(), 1), ERR_OK);
    // The bar in "notes|v2.txt" survives the trip through the bar-separated content.
    EXPECT_EQ(f.all(), (std::vector<std::string>{"notes|v2.txt", "0", "text/plain", "D1"}));
    // Registered entries carry no property identifier.
    EXPECT_EQ(tencEncryptedData_GetLastEncryptionProperty(d.get())->szId, nullptr);
}

// ---------------------------------------------------------------- meta-info

TEST(MetaInfo, NewDocumentsTellLibraryAndFormatUntilDeleted) {
    EncDataPtr d = newEncDoc();
    char a[TENC_META_FIELD_LEN], v[TENC_META_FIELD_LEN];
    // The library name and version come from the LibraryVersion property that a new document
    // carries, split at its bar.
    ASSERT_EQ(tencMetaInfo_GetLibVersion(d.get(), a, v), ERR_OK);
    EXPECT_EQ(std::string(a), getLibName());
    EXPECT_EQ(std::string(v), getLibVersion());
    ASSERT_EQ(tencMetaInfo_GetFormatVersion(d.get(), a, v), ERR_OK);
    EXPECT_EQ(std::string(a), "ENCDOC-XML");
    EXPECT_EQ(std::string(v), "1.0");
    // The format is stored as a single property, "ENCDOC-XML|1.0".
    EXPECT_EQ(str(tencEncryptedData_FindEncryptionPropertyByName(d.get(), "DocumentFormat")->szContent),
              "ENCDOC-XML|1.0");

    // Deleting the version info removes both properties.
    ASSERT_EQ(tencMetaInfo_deleteVersionInfo(d.get()), ERR_OK);
    EXPECT_EQ(tencEncryptedData_FindEncryptionPropertyByName(d.get(), "DocumentFormat"), nullptr);
    EXPECT_EQ(tencEncryptedData_FindEncryptionPropertyByName(d.get(), "LibraryVersion"), nullptr);
    // The buffers are filled with 'Z' so the test can see that the getter still writes them.
    std::memset(a, 'Z', sizeof(a));
    std::memset(v, 'Z', sizeof(v));
    // A missing property is not an error; both outputs come back as empty strings.
    ASSERT_EQ(tencMetaInfo_GetLibVersion(d.get(), a, v), ERR_OK);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(hasUnreadErrors(), 0);
}

TEST(MetaInfo, ContentsAreSplitAtTheFirstBarWithinBounds) {
    const struct {
        const char* content;
        const char* first;
        const char* version;
    } cases[] = {{"lib|1.2|x", "lib", "1.2|x"}, {"noversion", "noversion", ""}, {"|v", "", "v"}, {"", "", ""}};
    for (const auto& c : cases) {
        EncDataPtr d = newEncDoc();
        // The default version properties are removed first, so the property added next is the only
        // LibraryVersion there is.
        ASSERT_EQ(tencMetaInfo_deleteVersionInfo(d.get()), ERR_OK);
        TEncEncryptionProperty* p = nullptr;
        ASSERT_EQ(tencEncryptionProperty_new(d.get(), &p, nullptr, nullptr, "LibraryVersion", c.content), ERR_OK);
        char a[16], v[16];
        ASSERT_EQ(tencMetaInfo_GetLibVersion_withLen(d.get(), a, sizeof(a), v, sizeof(v)), ERR_OK) << c.content;
        EXPECT_EQ(std::string(a), c.first);
        EXPECT_EQ(std::string(v), c.version);
    }
    EncDataPtr d = newEncDoc();
    ASSERT_EQ(tencMetaInfo_deleteVersionInfo(d.get()), ERR_OK);
    TEncEncryptionProperty* p = nullptr;
    ASSERT_EQ(tencEncryptionProperty_new(d.get(), &p, nullptr, nullptr, "DocumentFormat", "ENCDOC-XML|1.0"), ERR_OK);
    char a[16], v[16];
    std::memset(v, 'Z', sizeof(v));
    // With "ENCDOC-XML" needing 11 bytes, 10 is refused even though the version "1.0" fits in 4.
    EXPECT_EQ(tencMetaInfo_GetFormatVersion_withLen(d.get(), a, 10, v, 4), ERR_BUF_LEN);  // "ENCDOC-XML" needs 11
    // On the refusal both outputs are emptied, and nothing is written past v's capacity of 4: v[4]
    // still holds 'Z'.
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[4], 'Z');
    // 11 and 4 are exact fits for the two fields and their NULs.
    EXPECT_EQ(tencMetaInfo_GetFormatVersion_withLen(d.get(), a, 11, v, 4), ERR_OK);
    EXPECT_EQ(std::string(a), "ENCDOC-XML");
    EXPECT_EQ(std::string(v), "1.0");
    // A null document or a null output buffer is refused with ERR_NULL_PARAM.
    EXPECT_EQ(tencMetaInfo_GetFormatVersion(nullptr, a, v), ERR_NULL_PARAM);
    EXPECT_EQ(tencMetaInfo_GetLibVersion(d.get(), nullptr, v), ERR_NULL_PARAM);
    EXPECT_EQ(tencMetaInfo_GetLibVersion(d.get(), a, nullptr), ERR_NULL_PARAM);
    clearErrors();
}

}  // namespace
