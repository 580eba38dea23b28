// Long Base64 bodies, which the SAX reader takes in large plain chunks
// without the parser: whatever a body holds far from its start tag (a
// comment, a CDATA section, a reference, a carriage return, a stranger, bad
// padding), near and across the boundaries of the chunks read, the SAX
// reader from a file and from memory agrees with the pull reader (which
// hands every byte to libxml2) on the verdict and the digest, and the
// extractor delivers the bytes the body decodes to.
#include <tessark/tessark.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace tsrktest;

namespace {

struct Reading {
    int err = 0;
    std::string digest;
    bool operator==(const Reading& o) const { return err == o.err && digest == o.digest; }
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
    os << "error " << r.err << ", digest ";
    for (unsigned char c : r.digest) os << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    return os;
}

Reading taken(int err, SignedDoc* doc) {
    Reading r;
    r.err = err;
    if (!err && doc && doc->nDataFiles == 1 && doc->pDataFiles[0]->mbufDigest.pMem)
        r.digest.assign(static_cast<const char*>(doc->pDataFiles[0]->mbufDigest.pMem),
                        static_cast<size_t>(doc->pDataFiles[0]->mbufDigest.nLen));
    if (doc) SignedDoc_free(doc);
    clearErrors();
    return r;
}

std::string base64Lines(const std::string& data) {
    std::string out(data.size() / 48 * 65 + 100, '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_EncodeInit(ctx);
    int len = 0, fin = 0;
    EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char*>(&out[static_cast<size_t>(len)]), &fin);
    EVP_ENCODE_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

class LongBody : public ::testing::Test {
protected:
    // The container with `body` as the text of data file D0.
    std::string container(const std::string& body, const std::string& version = "1.3") {
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SignedDoc format=\"") +
               (version == "1.0" ? "ZT-XML" : "TESSARK-XML") + "\" version=\"" + version +
               "\"" + (version == "1.3" ? std::string(" xmlns=\"" TSRK_NAMESPACE_1_3 "\"") : std::string()) +
               ">\n<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"d.bin\" Id=\"D0\" MimeType=\"m\" Size=\"" +
               std::to_string(size_) + "\"" + (version == "1.3" ? std::string(" xmlns=\"" TSRK_NAMESPACE_1_3 "\"") : std::string()) +
               ">" + body + "</DataFile>\n</SignedDoc>";
    }
    Reading saxFile(const std::string& text) {
        const std::string path = dir_.file("c.tsrk");
        writeFile(path, text);
        SignedDoc* doc = nullptr;
        const int err = tsrkSaxReadSignedDocFromFile(&doc, path.c_str(), 0, 0);
        return taken(err, doc);
    }
    Reading saxMemory(const std::string& text) {
        SignedDoc* doc = nullptr;
        const int err = tsrkSaxReadSignedDocFromMemory(&doc, text.data(), static_cast<int>(text.size()), 0);
        return taken(err, doc);
    }
    Reading pull(const std::string& text) {
        SignedDoc* doc = nullptr;
        const int err = tsrkXRdrReadSignedDocFromMemory(text.data(), static_cast<int>(text.size()), &doc, 0);
        return taken(err, doc);
    }

    TempDir dir_;
    long size_ = 0;
};

TEST_F(LongBody, EveryReaderAgreesWhateverTheBodyHoldsFarFromItsStart) {
    std::mt19937 rng(64);
    std::string data(300000, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    size_ = static_cast<long>(data.size());
    const std::string body = base64Lines(data);
    const std::string prefix = container("").substr(0, container("").find("</DataFile>"));
    struct Case {
        const char* name;
        std::string insert;
        bool reads;
    };
    const std::vector<Case> cases = {
        {"nothing", "", true},
        {"a comment", "<!-- note -->", true},
        {"a CDATA section", "<![CDATA[QUJD]]>", false},
        {"a character reference", "&#65;", false},
        {"a carriage return", "\r", true},
        {"blanks and tabs", " \t ", true},
        {"a stranger", "*", false},
        {"the end-of-text mark of OpenSSL", "-", false},
        {"padding inside a line", "QQ==", false},
        {"a non-ASCII letter", "\xc3\xa9", false},
        {"markup", "<x/>", false},
    };
    // Around the chunk boundaries of the file reader (64 KiB from the
    // container's first byte) and inside lines.
    std::vector<size_t> offsets;
    for (size_t chunk : {65536u, 131072u, 196608u})
        for (long d : {-301L, -64L, -1L, 0L, 1L, 2L, 63L, 300L}) {
            const long at = static_cast<long>(chunk) + d - static_cast<long>(prefix.size());
            if (at > 0 && static_cast<size_t>(at) < body.size()) offsets.push_back(static_cast<size_t>(at));
        }
    for (const Case& c : cases) {
        for (size_t at : offsets) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
            std::string b = body;
            b.insert(at, c.insert);
            const std::string text = container(b);
            const Reading want = pull(text);
            EXPECT_EQ(saxFile(text), want);
            EXPECT_EQ(saxMemory(text), want);
            // The reference, CDATA and padding cases read when they fall
            // on a line's end; what matters is that the readers agree.
            if (c.reads) {
                EXPECT_EQ(0, want.err);
            }
        }
    }
}

TEST_F(LongBody, VersionOneZeroDigestsTheDecodedBytesAndTheExtractorDeliversThem) {
    std::mt19937 rng(10);
    std::string data(200001, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    size_ = static_cast<long>(data.size());
    const std::string text = container(base64Lines(data), "1.0");
    const Reading r = saxFile(text);
    ASSERT_EQ(0, r.err);
    EXPECT_EQ(pull(text), r);
    unsigned char md[20];
    EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha1(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(md), 20), r.digest);
    const std::string path = dir_.file("v10.tsrk");
    writeFile(path, text);
    TessarkMemBuf out = {nullptr, 0};
    ASSERT_EQ(0, tsrkSAXGetDataFile(nullptr, path.c_str(), "D0", &out, 0));
    EXPECT_EQ(data, std::string(static_cast<const char*>(out.pMem), static_cast<size_t>(out.nLen)));
    tsrkMemBuf_free(&out);
}

// A long body's digest is continued on a second thread once 4 MiB of its
// text have been digested (in blocks of 256 KiB). Bodies whose text ends
// just before, at and after that point and the block edges past it give
// the digest of the canonical start tag, the text as it stands and the end
// tag, through every reader; a fault far past the point still fails the
// read the way the pull reader fails it.
TEST_F(LongBody, DigestOfBodiesAroundTheThreadedDigestIsTheSame) {
    constexpr size_t kFrom = 4u << 20, kBlock = 256u << 10;
    std::mt19937 rng(2026);
    std::string data((4u << 20) + (256u << 10) + 1, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string lines = base64Lines(data);
    struct Case {
        size_t textLen;
        long faultAt;  // a stranger at this offset of the text, or -1
    };
    const std::vector<Case> cases = {
        {1000, -1},        {kFrom - 1, -1},          {kFrom, -1},
        {kFrom + 1, -1},   {kFrom + 65, -1},         {kFrom + kBlock - 1, -1},
        {kFrom + kBlock, -1}, {kFrom + kBlock + 1, -1}, {kFrom + 3 * kBlock + 7, -1},
        {kFrom + 2 * kBlock, static_cast<long>(kFrom + kBlock + 5)},
        {kFrom + 2 * kBlock, static_cast<long>(kFrom - 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text of " + std::to_string(c.textLen) + " bytes, fault at " + std::to_string(c.faultAt));
        // Whole lines of the encoded data, then blanks up to the length.
        std::string body = lines.substr(0, c.textLen / 65 * 65);
        body.append(c.textLen - body.size(), ' ');
        if (c.faultAt >= 0) body[static_cast<size_t>(c.faultAt)] = '*';
        size_ = static_cast<long>(body.size() / 65 * 48);
        const std::string text = container(body);
        const std::string canonical = "<DataFile xmlns=\"" TSRK_NAMESPACE_1_3
                                      "\" ContentType=\"EMBEDDED_BASE64\" Filename=\"d.bin\" Id=\"D0\" MimeType=\"m\" "
                                      "Size=\"" +
                                      std::to_string(size_) + "\">" + body + "</DataFile>";
        Reading want;
        if (c.faultAt >= 0) {
            want = pull(text);
            EXPECT_NE(0, want.err);
        } else {
            unsigned char md[20];
            EVP_Digest(canonical.data(), canonical.size(), md, nullptr, EVP_sha1(), nullptr);
            want.digest.assign(reinterpret_cast<char*>(md), 20);
            EXPECT_EQ(pull(text), want);
        }
        EXPECT_EQ(saxFile(text), want);
        EXPECT_EQ(saxMemory(text), want);
    }
    // Version 1.0 digests the decoded bytes: around the point in those.
    for (size_t len : {kFrom - 1, kFrom, kFrom + kBlock + 1}) {
        SCOPED_TRACE("version 1.0, " + std::to_string(len) + " bytes");
        const std::string bytes = data.substr(0, len - 1) + "x";
        size_ = static_cast<long>(bytes.size());
        const std::string text = container(base64Lines(bytes), "1.0");
        unsigned char md[20];
        EVP_Digest(bytes.data(), bytes.size(), md, nullptr, EVP_sha1(), nullptr);
        Reading want;
        want.digest.assign(reinterpret_cast<char*>(md), 20);
        EXPECT_EQ(saxFile(text), want);
        EXPECT_EQ(pull(text), want);
    }
}

// A container written onto a new file from a read that cached nothing: the
// long body is copied from the old container as it stands, and the new
// container is the old one byte for byte.
TEST_F(LongBody, RewriteCopiesTheLongBodyAsItStands) {
    std::mt19937 rng(5);
    std::string data(500000, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string src = dir_.file("big.bin");
    writeFile(src, data);
    SignedDoc* doc = nullptr;
    ASSERT_EQ(0, SignedDoc_new(&doc, "TESSARK-XML", "1.3"));
    DataFile* df = nullptr;
    ASSERT_EQ(0, DataFile_new(&df, doc, nullptr, src.c_str(), CONTENT_EMBEDDED_BASE64, "application/octet-stream", 0,
                              nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(0, calculateDataFileSizeAndDigest(doc, df->szId, src.c_str(), DIGEST_SHA1));
    const std::string first = dir_.file("first.tsrk");
    ASSERT_EQ(0, createSignedDoc(doc, nullptr, first.c_str()));
    SignedDoc_free(doc);
    SignedDoc* lean = nullptr;
    ASSERT_EQ(0, tsrkSaxReadSignedDocFromFile(&lean, first.c_str(), 0, 0));
    const std::string second = dir_.file("second.tsrk");
    EXPECT_EQ(0, createSignedDoc(lean, first.c_str(), second.c_str()));
    SignedDoc_free(lean);
    EXPECT_TRUE(readFile(first) == readFile(second));
    clearErrors();
}

}  // namespace
