// Decrypts an encrypted document file for one recipient with streaming
// decryption and a private key file, and reports the time, the throughput
// and the peak resident memory.
//   bench_decrypt_file DOC.xml OUT KEY.pem CERT.pem
#include <tessark/tessark.h>

#include <openssl/pem.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DOC.xml OUT KEY.pem CERT.pem\n", argv[0]);
        return 2;
    }
    initTessarkLib();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (FILE* f = std::fopen(argv[3], "r")) {
        key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    if (!key || ReadCertificate(&cert, argv[4]) != 0) {
        std::fprintf(stderr, "cannot read %s or %s\n", argv[3], argv[4]);
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = tencSaxReadDecryptFileWithKey(argv[1], argv[2], key, cert);
    const auto t1 = std::chrono::steady_clock::now();
    EVP_PKEY_free(key);
    X509_free(cert);
    if (rc != 0) {
        std::fprintf(stderr, "tencSaxReadDecryptFileWithKey failed: %d\n", rc);
        return 1;
    }
    long size = 0;
    calculateFileSize(argv[2], &size);
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    std::printf("decrypt_seconds=%.3f\n", secs);
    std::printf("throughput_MiB_per_s=%.1f\n", static_cast<double>(size) / (1024.0 * 1024.0) / secs);
    std::printf("decrypt_peak_rss_KiB=%ld\n", usage.ru_maxrss);
    finalizeTessarkLib();
    return 0;
}
