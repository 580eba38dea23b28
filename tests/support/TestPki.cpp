/*
 * Locates the test PKI through the TESSARK_TEST_PKI environment variable and loads its files.
 * pkiPath checks the variable and that the file exists, pkiFile reads the bytes, and pkiCert and
 * pkiKey parse them with OpenSSL into owning smart pointers. Every failure is thrown as
 * std::runtime_error, so a test that does not catch it fails.
 */
#include "TestPki.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include <openssl/pem.h>

#include "TestSupport.h"

namespace tsrktest {

std::string pkiDir() {
    const char* dir = std::getenv("TESSARK_TEST_PKI");
    return dir ? std::string(dir) : std::string();
}

std::string pkiPath(const std::string& name) {
    std::string dir = pkiDir();
    if (dir.empty())
        throw std::runtime_error("TESSARK_TEST_PKI is not set (run the tests through ctest, or run "
                                 "scripts/make-test-pki.sh DIR and set TESSARK_TEST_PKI=DIR)");
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("test PKI file missing: " + path + " (see scripts/make-test-pki.sh)");
    return path;
}

std::string pkiFile(const std::string& name) { return readFile(pkiPath(name)); }

X509Owner pkiCert(const std::string& name) {
    std::string bytes = pkiFile(name);
    X509* cert = nullptr;
    // The suffix test needs a name longer than four characters, so a file named just ".der" is
    // parsed as PEM.
    bool der = name.size() > 4 && name.compare(name.size() - 4, 4, ".der") == 0;
    if (der) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    } else {
        BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        if (bio) cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    if (!cert) throw std::runtime_error("cannot read test certificate " + name);
    return X509Owner(cert);
}

EvpPkeyOwner pkiKey(const std::string& name) {
    std::string bytes = pkiFile(name);
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    // A failed BIO allocation gives a null key, which the check below reports with the same
    // exception as a parse failure.
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) throw std::runtime_error("cannot read test key " + name);
    return EvpPkeyOwner(key);
}

}  // namespace tsrktest
