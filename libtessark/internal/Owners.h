// RAII owners for the C handles the library works with: one alias per type.
#ifndef TESSARK_INTERNAL_OWNERS_H
#define TESSARK_INTERNAL_OWNERS_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <tessark/TessarkConfig.h>
#include <tessark/TessarkMem.h>

namespace tessark {

// The free function runs only for a non-null pointer, so an empty or released owner never hands
// NULL to C cleanup such as fclose, where NULL is not allowed.
template <typename T, void (*Fn)(T*)>
struct FnDeleter {
    void operator()(T* p) const noexcept {
        if (p) Fn(p);
    }
};

// The free function is part of the type, so each alias below names its own cleanup, and reset() or
// destruction calls exactly that function once.
template <typename T, void (*Fn)(T*)>
using Owner = std::unique_ptr<T, FnDeleter<T, Fn>>;

namespace detail {
// These wrappers give a plain void(T*) function where the library form does not fit the template:
// fclose returns int, while OPENSSL_free and sk_X509_pop_free are macros and xmlFree is a function
// pointer variable.
inline void closeFile(FILE* f) { std::fclose(f); }
inline void freeMem(void* p) { std::free(p); }
// BIO_free_all frees the whole chain below this BIO, so a BioPtr also owns every BIO pushed onto
// it.
inline void freeBio(BIO* b) { BIO_free_all(b); }
inline void freeOpenSslMem(void* p) { OPENSSL_free(p); }
// Each certificate's reference is dropped before the stack is freed, so the stack must hold one
// reference per element.
inline void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void freeXmlChar(xmlChar* p) { xmlFree(p); }
inline void freeXmlParserCtxt(xmlParserCtxt* p) { xmlFreeParserCtxt(p); }
inline void freeGeneralNames(GENERAL_NAMES* p) { GENERAL_NAMES_free(p); }
inline void freePolicies(CERTIFICATEPOLICIES* p) { CERTIFICATEPOLICIES_free(p); }
inline void freeAsn1Integer(ASN1_INTEGER* p) { ASN1_INTEGER_free(p); }
inline void freeAsn1Time(ASN1_TIME* p) { ASN1_TIME_free(p); }
inline void freeAsn1OctetString(ASN1_OCTET_STRING* p) { ASN1_OCTET_STRING_free(p); }
inline void freeAuthorityKeyId(AUTHORITY_KEYID* p) { AUTHORITY_KEYID_free(p); }
}  // namespace detail

using FilePtr = Owner<FILE, detail::closeFile>;
using MallocPtr = std::unique_ptr<void, FnDeleter<void, detail::freeMem>>;
using OpenSslMemPtr = std::unique_ptr<void, FnDeleter<void, detail::freeOpenSslMem>>;

using BioPtr = Owner<BIO, detail::freeBio>;
using BignumPtr = Owner<BIGNUM, BN_free>;
using X509Ptr = Owner<X509, X509_free>;
using X509StackPtr = Owner<STACK_OF(X509), detail::freeX509Stack>;
using X509NamePtr = Owner<X509_NAME, X509_NAME_free>;
using X509StorePtr = Owner<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = Owner<X509_STORE_CTX, X509_STORE_CTX_free>;
using X509ExtensionPtr = Owner<X509_EXTENSION, X509_EXTENSION_free>;
using EvpPkeyPtr = Owner<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherCtxPtr = Owner<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpEncodeCtxPtr = Owner<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free>;
using Pkcs12Ptr = Owner<PKCS12, PKCS12_free>;
using OcspRequestPtr = Owner<OCSP_REQUEST, OCSP_REQUEST_free>;
using OcspResponsePtr = Owner<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using OcspBasicRespPtr = Owner<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OcspCertIdPtr = Owner<OCSP_CERTID, OCSP_CERTID_free>;
using Asn1IntegerPtr = Owner<ASN1_INTEGER, detail::freeAsn1Integer>;
using Asn1TimePtr = Owner<ASN1_TIME, detail::freeAsn1Time>;
using Asn1OctetStringPtr = Owner<ASN1_OCTET_STRING, detail::freeAsn1OctetString>;
using GeneralNamesPtr = Owner<GENERAL_NAMES, detail::freeGeneralNames>;
using CertificatePoliciesPtr = Owner<CERTIFICATEPOLICIES, detail::freePolicies>;
using AuthorityKeyIdPtr = Owner<AUTHORITY_KEYID, detail::freeAuthorityKeyId>;
using SslCtxPtr = Owner<SSL_CTX, SSL_CTX_free>;

using XmlDocPtr = Owner<xmlDoc, xmlFreeDoc>;
using XmlNodePtr = Owner<xmlNode, xmlFreeNode>;
using XmlCharPtr = Owner<xmlChar, detail::freeXmlChar>;
using XmlParserCtxtPtr = Owner<xmlParserCtxt, detail::freeXmlParserCtxt>;
using XmlTextReaderPtr = Owner<xmlTextReader, xmlFreeTextReader>;
using XmlBufferPtr = Owner<xmlBuffer, xmlBufferFree>;
using XmlXPathContextPtr = Owner<xmlXPathContext, xmlXPathFreeContext>;
using XmlXPathObjectPtr = Owner<xmlXPathObject, xmlXPathFreeObject>;

using ConfigItemPtr = Owner<ConfigItem, ConfigItem_free>;

// A TessarkMemBuf of a scope: its block is freed when the owner dies, on
// every path. Pass get() where a TessarkMemBuf* is wanted.
class MemBuf {
public:
    MemBuf() noexcept = default;
    // The block is freed once when the scope ends; with copying deleted and no move declared, one
    // MemBuf never shares its block with another.
    ~MemBuf() { tsrkMemBuf_free(&buf_); }
    MemBuf(const MemBuf&) = delete;
    MemBuf& operator=(const MemBuf&) = delete;
    TessarkMemBuf* get() noexcept { return &buf_; }
    const TessarkMemBuf* get() const noexcept { return &buf_; }
    TessarkMemBuf* operator->() noexcept { return &buf_; }
    const TessarkMemBuf* operator->() const noexcept { return &buf_; }
    // Empty when there is no block or the length is zero or negative.
    bool empty() const noexcept { return !buf_.pMem || buf_.nLen <= 0; }
    // The content as text: "" when there is none.
    const char* text() const noexcept { return buf_.pMem ? static_cast<const char*>(buf_.pMem) : ""; }
    // The content as bytes (an empty string when there are none).
    std::string bytes() const {
        // Copies nLen bytes, so zero bytes inside the content are kept, unlike reading text() as a
        // C string.
        return empty() ? std::string() : std::string(static_cast<const char*>(buf_.pMem), static_cast<size_t>(buf_.nLen));
    }

private:
    TessarkMemBuf buf_{nullptr, 0};
};

// A POSIX file descriptor, closed when the owner dies.
class UniqueFd {
public:
    // -1 stands for no descriptor; any negative value counts as empty for the bool test and for
    // reset().
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    // The source is left at -1, so only the new owner closes the descriptor.
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        // Without this check a self-move would close the descriptor in reset() and then take back
        // -1, losing it.
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over without closing it; the caller must close it from then on.
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept {
        // The result of close is ignored, and fd_ is set to -1 so that a second reset or the
        // destructor does not close the number again.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace tessark

#endif  // TESSARK_INTERNAL_OWNERS_H
