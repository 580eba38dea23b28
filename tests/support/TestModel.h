// Owners and builders for the tests that work on the document model and on
// OpenSSL objects: a container, an OCSP request or response, a memory
// buffer, and the small conversions the tests compare with.
#ifndef TESSARK_TESTS_TEST_MODEL_H
#define TESSARK_TESTS_TEST_MODEL_H

#include <tessark/tessark.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>

#include <memory>
#include <string>

namespace tsrktest {

struct DocFree {
    void operator()(SignedDoc* p) const { SignedDoc_free(p); }
};
using DocPtr = std::unique_ptr<SignedDoc, DocFree>;

struct OcspRequestFree {
    void operator()(OCSP_REQUEST* p) const { OCSP_REQUEST_free(p); }
};
using ReqPtr = std::unique_ptr<OCSP_REQUEST, OcspRequestFree>;

struct OcspResponseFree {
    void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); }
};
using RespPtr = std::unique_ptr<OCSP_RESPONSE, OcspResponseFree>;

// The container format that goes with a format version.
inline const char* formatOf(const std::string& version) { return version == "1.0" ? "ZT-XML" : "TESSARK-XML"; }

// A new empty container of the given format and version.
inline DocPtr newDoc(const char* format, const std::string& version) {
    SignedDoc* d = nullptr;
    EXPECT_EQ(0, SignedDoc_new(&d, format, version.c_str()));
    return DocPtr(d);
}
// A new empty container of the given version, in the format that goes with it.
inline DocPtr newDoc(const std::string& version = "1.3") { return newDoc(formatOf(version), version); }

// A new signature of doc (the identifier chosen by the library when id is null).
inline SignatureInfo* addSig(SignedDoc* doc, const char* id = nullptr) {
    SignatureInfo* s = nullptr;
    EXPECT_EQ(0, SignatureInfo_new(&s, doc, id));
    return s;
}

// The bytes of a memory buffer ("" when it holds nothing).
inline std::string memText(const TessarkMemBuf& b) {
    return b.pMem ? std::string(static_cast<const char*>(b.pMem), static_cast<size_t>(b.nLen)) : std::string();
}

// A memory buffer released with the library's function when it goes.
struct MemBuf {
    TessarkMemBuf b{nullptr, 0};
    MemBuf() = default;
    MemBuf(const MemBuf&) = delete;
    MemBuf& operator=(const MemBuf&) = delete;
    ~MemBuf() { tsrkMemBuf_free(&b); }
    std::string text() const { return memText(b); }
};

// The raw SHA-1 digest of `n` bytes at `p`, computed without the library:
// the one SHA-1 of the tests.
inline std::string sha1Of(const void* p, size_t n) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(p, n, d, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(d), len);
}
inline std::string sha1Of(const std::string& s) { return sha1Of(s.data(), s.size()); }

// The raw SHA-1 digest of a certificate's DER form.
inline std::string certSha1Of(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    std::string d = n > 0 ? sha1Of(der, static_cast<size_t>(n)) : std::string();
    OPENSSL_free(der);
    return d;
}

// raw in Base64, as the library encodes it.
inline std::string base64Of(const std::string& raw) {
    TessarkMemBuf in = {const_cast<char*>(raw.data()), static_cast<long>(raw.size())};
    MemBuf out;
    EXPECT_EQ(0, tsrkEncodeBase64(&in, &out.b));
    return out.text();
}

// An OCSP response decoded from DER (null when the bytes are not one).
inline RespPtr decodeResponse(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return RespPtr(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace tsrktest

#endif
