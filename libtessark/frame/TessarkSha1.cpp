// The SHA-1 algorithm, fetched once.
#include "internal/Sha1.h"

namespace tessark {

const EVP_MD* sha1Md() {
    // Fetched once, never freed: digests may run until the process ends.
    static const EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return fetched ? static_cast<const EVP_MD*>(fetched) : EVP_sha1();
    }();
    return md;
}

}  // namespace tessark
