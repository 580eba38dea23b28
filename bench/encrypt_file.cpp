// Encrypts a file for one recipient with streaming file encryption and
// reports the time, the throughput and the peak resident memory.
//   bench_encrypt_file DATAFILE OUT.xml CERT.pem
#include <tessark/tessark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DATAFILE OUT.xml CERT.pem\n", argv[0]);
        return 2;
    }
    initTessarkLib();
    long size = 0;
    X509* cert = nullptr;
    // Both inputs share one error message, and the certificate is read only when the size is
    // found; the size is the plaintext length that the throughput below is computed over.
    if (calculateFileSize(argv[1], &size) != 0 || ReadCertificate(&cert, argv[3]) != 0) {
        std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[3]);
        return 1;
    }
    TEncEncryptedData* doc = nullptr;
    TEncEncryptedKey* key = nullptr;
    // Sets up AES-128 content encryption and one recipient entry of method RSA1_5 for the
    // certificate; either failure exits with 1 and no message.
    if (tencEncryptedData_new(&doc, TENC_XMLNS_XMLENC, TENC_ENC_METHOD_AES128, TENC_DEFAULT_ID, nullptr,
                              "application/octet-stream") != 0 ||
        tencEncryptedKey_new(doc, &key, cert, TENC_ENC_METHOD_RSA1_5, nullptr, "bench", nullptr, nullptr) != 0)
        return 1;
    const auto t0 = std::chrono::steady_clock::now();
    // Only tencEncryptFile is timed, so certificate reading and setup stay outside the measured
    // seconds.
    const int rc = tencEncryptFile(doc, argv[1], argv[2], "application/octet-stream");
    const auto t1 = std::chrono::steady_clock::now();
    tencEncryptedData_free(doc);
    if (rc != 0) {
        std::fprintf(stderr, "tencEncryptFile failed: %d\n", rc);
        return 1;
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    std::printf("encrypt_seconds=%.3f\n", secs);
    // For example, 256 MiB (268435456 bytes) encrypted in 2.0 s prints 128.0.
    std::printf("throughput_MiB_per_s=%.1f\n", static_cast<double>(size) / (1024.0 * 1024.0) / secs);
    std::printf("encrypt_peak_rss_KiB=%ld\n", usage.ru_maxrss);
    finalizeTessarkLib();
    return 0;
}
