// Writing a container again from the file it was read from: the bodies of
// its data files are copied from that file in one pass, as they stand; a
// file that changed since it was read is refused and leaves nothing; many
// data files, data files asked for out of order or left out, and bodies
// around the sizes of the pieces read all come out byte for byte.
#include <tessark/tessark.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ContainerFixtures.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

const char kXml[] = "<a x=\"1\">text &amp; more<b/></a>";

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// The DataFile elements of a container's text by Id (the test containers
// hold no other markup that looks like one).
std::map<std::string, std::string> elementsById(const std::string& text) {
    std::map<std::string, std::string> out;
    for (size_t at = text.find("<DataFile "); at != std::string::npos; at = text.find("<DataFile ", at + 1)) {
        const size_t end = text.find("</DataFile>", at);
        const size_t id = text.find(" Id=\"", at);
        if (end == std::string::npos || id == std::string::npos) break;
        const size_t idEnd = text.find('"', id + 5);
        out[text.substr(id + 5, idEnd - id - 5)] = text.substr(at, end + 11 - at);
    }
    return out;
}

// The number of entries in a directory, "." and ".." left out.
int entries(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
    closedir(d);
    return n;
}

int verifyAll(SignedDoc* doc, const std::string& path) {
    for (int i = 0; i < doc->nSignatures; i++) {
        const int err = verifySignatureInfo(doc, doc->pSignatures[i], pkiPath("interca.pem").c_str(), path.c_str(), 1,
                                            nullptr, 0);
        if (err) return err;
    }
    return 0;
}

class Rewrite : public ::testing::Test {
protected:
    void SetUp() override { clearErrors(); }
    void TearDown() override { clearErrors(); }
    TempDir dir_;
};

struct Change {
    const char* name;
    std::string version;
    const char* type;
    std::string content;
    // What the file's body becomes between reading and writing: the same
    // length, one character different.
    std::pair<std::string, std::string> edit;
};

}  // namespace

// A container file changed between reading it and writing it again: the
// body there is no longer the one the model (and its signature) was made
// from. Writing to a new file, onto the file itself and into memory is
// refused with 21 and leaves nothing, whether or not the model's attributes
// changed meanwhile; the file as it was read writes again, byte for byte.
TEST_F(Rewrite, SourceChangedSinceItWasReadIsRefusedAndLeavesNothing) {
    const std::string b64 = base64Of("payload of the data file");
    const std::vector<Change> changes = {
        {"base64 1.3", "1.3", CONTENT_EMBEDDED_BASE64, "payload of the data file", {b64.substr(0, 4), "QUFB"}},
        {"base64 1.1", "1.1", CONTENT_EMBEDDED_BASE64, "payload of the data file", {b64.substr(4, 4), "QUFB"}},
        {"xml 1.3", "1.3", CONTENT_EMBEDDED, kXml, {"text &amp;", "TEXT &amp;"}},
        {"xml 1.2", "1.2", CONTENT_EMBEDDED, kXml, {"more", "MORE"}},
    };
    for (const Change& c : changes) {
        for (bool newMime : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (newMime ? ", MIME type changed in the model" : ""));
            TempDir dir;
            ContainerPlan plan;
            plan.version = c.version;
            plan.files = {{"first.bin", "first body", CONTENT_EMBEDDED_BASE64, "application/octet-stream"},
                          {"doc", c.content, c.type, "text/plain"}};
            const std::string path = dir.file("c.tsrk");
            makeContainer(dir, plan, path);
            const std::string original = readFile(path);
            DocPtr doc = readContainer(path, 0);
            ASSERT_TRUE(doc);
            if (newMime) {
                ASSERT_EQ(0, setString(&doc->pDataFiles[1]->szMimeType, "text/x-other", -1));
            }
            std::string changed = original;
            const size_t at = changed.find(c.edit.first, changed.find("Id=\"D1\""));
            ASSERT_NE(std::string::npos, at);
            ASSERT_EQ(c.edit.first.size(), c.edit.second.size());
            changed.replace(at, c.edit.first.size(), c.edit.second);
            writeFile(path, changed);
            const int before = entries(dir.path());

            const std::string out = dir.file("out.tsrk");
            EXPECT_EQ(ERR_DOC_DIGEST, createSignedDoc(doc.get(), path.c_str(), out.c_str()));
            EXPECT_FALSE(fileExists(out));
            clearErrors();
            EXPECT_EQ(ERR_DOC_DIGEST, createSignedDoc(doc.get(), path.c_str(), path.c_str()));
            EXPECT_EQ(changed, readFile(path));
            clearErrors();
            TessarkMemBuf mem = {nullptr, 0};
            EXPECT_EQ(ERR_DOC_DIGEST, createSignedDocInMemory(doc.get(), path.c_str(), &mem));
            EXPECT_EQ(nullptr, mem.pMem);
            clearErrors();
            EXPECT_EQ(before, entries(dir.path())) << "nothing is left behind";

            writeFile(path, original);
            ASSERT_EQ(0, createSignedDoc(doc.get(), path.c_str(), out.c_str()));
            if (!newMime) {
                EXPECT_TRUE(original == readFile(out));
            }
            DocPtr back = readContainer(out, 0);
            ASSERT_TRUE(back);
            EXPECT_EQ(std::string(newMime ? "text/x-other" : "text/plain"), str(back->pDataFiles[1]->szMimeType));
            clearErrors();
        }
    }
}

// A Base64 body the reader kept is written as it was read, whatever the
// file holds by then.
TEST_F(Rewrite, KeptBodyIsWrittenAsItWasRead) {
    ContainerPlan plan;
    plan.files = {{"a.bin", "the body that was read", CONTENT_EMBEDDED_BASE64, "application/octet-stream"}};
    const std::string path = dir_.file("c.tsrk");
    makeContainer(dir_, plan, path);
    const std::string original = readFile(path);
    DocPtr doc = readContainer(path);
    std::string changed = original;
    const std::string b64 = base64Of("the body that was read");
    changed.replace(changed.find(b64), 4, "AAAA");
    writeFile(path, changed);
    const std::string out = dir_.file("out.tsrk");
    ASSERT_EQ(0, createSignedDoc(doc.get(), path.c_str(), out.c_str()));
    EXPECT_TRUE(original == readFile(out));
}

// Hundreds of data files (small Base64 bodies with XML ones among them),
// read without keeping bodies, signed once more and written: both
// signatures verify, and every data file element is the old one byte for
// byte. Data files that the model holds in another order than the file, or
// no longer holds, come out the same.
TEST_F(Rewrite, ManyDataFilesSignVerifyAndKeepTheirBodies) {
    ContainerPlan plan;
    const int n = 300;
    for (int i = 0; i < n; i++) {
        if (i % 50 == 7)
            plan.files.push_back({"x" + std::to_string(i) + ".xml", "<r n=\"" + std::to_string(i) + "\">" + kXml + "</r>",
                                  CONTENT_EMBEDDED, "text/xml"});
        else
            plan.files.push_back({"f" + std::to_string(i) + ".bin", randomBytes(static_cast<size_t>(i % 97) * 7, i),
                                  CONTENT_EMBEDDED_BASE64, "application/octet-stream"});
    }
    const std::string path = dir_.file("many.tsrk");
    makeContainer(dir_, plan, path);
    const std::string original = readFile(path);
    const auto before = elementsById(original);
    ASSERT_EQ(static_cast<size_t>(n), before.size());

    DocPtr doc = readContainer(path, 0);
    ASSERT_TRUE(doc);
    addSignature(doc.get(), plan, nullptr);
    const std::string signedPath = dir_.file("signed.tsrk");
    ASSERT_EQ(0, createSignedDoc(doc.get(), path.c_str(), signedPath.c_str())) << ::testing::PrintToString(drainErrors());
    const std::string text = readFile(signedPath);
    EXPECT_EQ(original.substr(0, original.find("<Signature")), text.substr(0, text.find("<Signature")));
    DocPtr back = readContainer(signedPath, 0);
    ASSERT_TRUE(back);
    ASSERT_EQ(2, back->nSignatures);
    EXPECT_EQ(0, verifyAll(back.get(), signedPath)) << ::testing::PrintToString(drainErrors());
    clearErrors();

    // Another order, and data files left out (the signature goes first:
    // a data file it covers is not removed).
    DocPtr other = readContainer(path, 0);
    ASSERT_TRUE(other);
    ASSERT_EQ(0, SignatureInfo_delete(other.get(), other->pSignatures[0]->szId));
    std::swap(other->pDataFiles[0], other->pDataFiles[n - 1]);
    std::swap(other->pDataFiles[10], other->pDataFiles[200]);
    ASSERT_EQ(0, DataFile_delete(other.get(), "D100"));
    ASSERT_EQ(0, DataFile_delete(other.get(), "D299"));
    const std::string moved = dir_.file("moved.tsrk");
    ASSERT_EQ(0, createSignedDoc(other.get(), path.c_str(), moved.c_str())) << ::testing::PrintToString(drainErrors());
    const auto after = elementsById(readFile(moved));
    EXPECT_EQ(static_cast<size_t>(n - 2), after.size());
    EXPECT_EQ(0u, after.count("D100"));
    for (const auto& e : after) {
        SCOPED_TRACE(e.first);
        ASSERT_TRUE(before.count(e.first));
        EXPECT_TRUE(before.at(e.first) == e.second);
    }
    DocPtr movedBack = readContainer(moved, 0);
    EXPECT_TRUE(movedBack);
    clearErrors();
}

// Bodies whose text ends just before, at and just after the sizes of the
// pieces the old container is read in (and its first 1024 bytes), alone
// and one after another: written, read without keeping them, and written
// again from the file, the container is the same byte for byte and reads.
TEST_F(Rewrite, BodiesAroundTheCopyPieceSizesRoundTrip) {
    // Base64 text of k bytes is 4 * ceil(k / 3) characters and a line feed
    // per 64 of them: these sizes put the end of a body near 1 KiB, 64 KiB,
    // 256 KiB and 512 KiB from its start.
    std::vector<size_t> sizes = {0, 1, 2, 3, 47, 48, 49, 700, 767, 768, 769};
    for (size_t text : {size_t(64) * 1024, size_t(256) * 1024, size_t(512) * 1024}) {
        const size_t raw = text / 65 * 48;
        for (size_t d : {raw - 49, raw - 48, raw - 1, raw, raw + 1, raw + 48}) sizes.push_back(d);
    }
    ContainerPlan all;
    all.sign = false;
    unsigned seed = 1;
    for (size_t s : sizes)
        all.files.push_back({"f" + std::to_string(s) + ".bin", randomBytes(s, seed++), CONTENT_EMBEDDED_BASE64,
                             "application/octet-stream"});
    std::vector<ContainerPlan> plans;
    plans.push_back(all);
    for (size_t i = 11; i < all.files.size(); i += 2) {
        ContainerPlan one;
        one.sign = false;
        one.files = {all.files[i]};
        plans.push_back(one);
    }
    for (const ContainerPlan& plan : plans) {
        SCOPED_TRACE(std::to_string(plan.files.size()) + " data files, the first of " +
                     std::to_string(plan.files[0].content.size()) + " bytes");
        const std::string path = dir_.file("c.tsrk");
        makeContainer(dir_, plan, path);
        DocPtr doc = readContainer(path, 0);
        ASSERT_TRUE(doc);
        const std::string out = dir_.file("again.tsrk");
        ASSERT_EQ(0, createSignedDoc(doc.get(), path.c_str(), out.c_str())) << ::testing::PrintToString(drainErrors());
        EXPECT_TRUE(readFile(path) == readFile(out));
        DocPtr back = readContainer(out, 0);
        ASSERT_TRUE(back);
        ASSERT_EQ(static_cast<int>(plan.files.size()), back->nDataFiles);
        for (int i = 0; i < back->nDataFiles; i++)
            EXPECT_TRUE(memText(doc->pDataFiles[i]->mbufDigest) == memText(back->pDataFiles[i]->mbufDigest)) << i;
        clearErrors();
    }
}

// A long body is digested on a second thread once the first 4 MiB of its
// element are digested: whether the element ends just before that point,
// at it or after it, the digest the writer gives a new data file is the
// reader's, and writing the container again from its file (which checks
// the copied body against that digest) gives it byte for byte.
TEST_F(Rewrite, LongBodiesDigestTheSameAroundTheSecondThread) {
    const size_t handOver = 4 * 1024 * 1024;
    // The start tag takes about 170 bytes of the element; the text of k
    // bytes about k / 48 * 65.
    const size_t raw = (handOver - 170) / 65 * 48;
    for (size_t size : {raw - 96, raw - 48, raw, raw + 48, raw + 96, raw * 2 + 1}) {
        SCOPED_TRACE(size);
        ContainerPlan plan;
        plan.sign = false;
        plan.files = {{"long.bin", randomBytes(size, static_cast<unsigned>(size)), CONTENT_EMBEDDED_BASE64,
                       "application/octet-stream"}};
        const std::string path = dir_.file("long.tsrk");
        DocPtr written = makeContainer(dir_, plan, path);
        DocPtr doc = readContainer(path, 0);
        ASSERT_TRUE(doc);
        EXPECT_TRUE(memText(written->pDataFiles[0]->mbufDigest) == memText(doc->pDataFiles[0]->mbufDigest));
        const std::string out = dir_.file("again.tsrk");
        ASSERT_EQ(0, createSignedDoc(doc.get(), path.c_str(), out.c_str())) << ::testing::PrintToString(drainErrors());
        EXPECT_TRUE(readFile(path) == readFile(out));
        clearErrors();
    }
}

// The old container is read to its end, as every reading of a container
// is: a fault after the last body copied (a second data file with a copied
// Id, content after the root element) fails the writing, which leaves
// nothing.
TEST_F(Rewrite, FaultAfterTheLastBodyCopiedFailsTheWriting) {
    ContainerPlan plan;
    plan.sign = false;
    plan.files = {{"a.bin", "first", CONTENT_EMBEDDED_BASE64, "application/octet-stream"},
                  {"b.bin", "second", CONTENT_EMBEDDED_BASE64, "application/octet-stream"}};
    const std::string path = dir_.file("c.tsrk");
    makeContainer(dir_, plan, path);
    const std::string original = readFile(path);
    const std::string d0 = elementsById(original).at("D0");
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"content after the root", original + "<x/>"},
        {"a second D0 at the end", original.substr(0, original.rfind("</SignedDoc>")) + d0 + "\n</SignedDoc>"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.first);
        writeFile(path, original);
        DocPtr doc = readContainer(path, 0);
        ASSERT_TRUE(doc);
        ASSERT_EQ(0, DataFile_delete(doc.get(), "D1"));
        writeFile(path, f.second);
        const std::string out = dir_.file("out.tsrk");
        EXPECT_NE(0, createSignedDoc(doc.get(), path.c_str(), out.c_str()));
        EXPECT_FALSE(fileExists(out));
        clearErrors();
    }
}
