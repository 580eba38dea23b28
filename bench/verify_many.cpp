// Verifies a signature over many data files in one process: builds, in
// memory, a container of N small Base64 data files and one signature made
// with a key file (the data file elements are written here, in their
// canonical form, with the digests the library signs; the signature by the
// library), then reads it from memory and verifies the signature, and
// reports the processor time of that read and verification alone (best of
// ROUNDS).
//   bench_verify_many N KEY CERT PASSWORD CA-CERT ROUNDS
#include <tessark/tessark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// Processor time of the whole process, all threads together, in seconds; unlike the steady clock
// it leaves out time spent waiting.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Prints which step failed with its code and gives main the exit status 1 to return.
int fail(const char* what, int err) {
    std::fprintf(stderr, "%s failed: %d\n", what, err);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s N KEY CERT PASSWORD CA-CERT ROUNDS\n", argv[0]);
        return 2;
    }
    const int n = std::stoi(argv[1]);
    const int rounds = std::stoi(argv[6]);
    initTessarkLib();
    // The build time covers assembling the text, digesting the elements and signing.
    const auto built0 = std::chrono::steady_clock::now();
    SignedDoc* doc = nullptr;
    // doc is used only to produce the signature: it holds data file records with precomputed
    // digests, while the container's text is assembled separately in bytes.
    int err = SignedDoc_new(&doc, "TESSARK-XML", "1.3");
    if (err) return fail("SignedDoc_new", err);
    std::string bytes = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SignedDoc format=\"TESSARK-XML\" version=\"1.3\" "
                        "xmlns=\"" TSRK_NAMESPACE_1_3 "\">\n";
    for (int i = 0; i < n; i++) {
        const std::string id = "D" + std::to_string(i);
        const std::string content = "data file " + std::to_string(i) + " of " + std::to_string(n) + "\n";
        // For i = 0 and n = 1 the content is "data file 0 of 1\n", 17 bytes, which EVP_EncodeBlock
        // turns into 4 * ceil(17 / 3) = 24 characters plus a terminating zero.
        unsigned char b64[128];
        const int b64Len = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(content.data()),
                                           static_cast<int>(content.size()));
        // The element as its canonical form stands: what its digest covers.
        const std::string element = "<DataFile xmlns=\"" TSRK_NAMESPACE_1_3
                                    "\" ContentType=\"EMBEDDED_BASE64\" Filename=\"f" +
                                    std::to_string(i) + ".txt\" Id=\"" + id + "\" MimeType=\"text/plain\" Size=\"" +
                                    std::to_string(content.size()) + "\">" +
                                    std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(b64Len)) +
                                    "\n</DataFile>";
        unsigned char dig[EVP_MAX_MD_SIZE];
        unsigned int digLen = 0;
        // The digest is taken over exactly the text appended next, so the record given to
        // DataFile_new and the element in the container match.
        EVP_Digest(element.data(), element.size(), dig, &digLen, EVP_sha1(), nullptr);
        bytes += element;
        // The line feed between elements lies outside the digested text.
        bytes += "\n";
        DataFile* df = nullptr;
        // Size is the content's length before Base64 (17 in the example above), and the digest is
        // named "sha1".
        err = DataFile_new(&df, doc, id.c_str(), ("f" + std::to_string(i) + ".txt").c_str(), CONTENT_EMBEDDED_BASE64,
                           "text/plain", static_cast<long>(content.size()), dig, static_cast<int>(digLen), "sha1",
                           "UTF-8");
        if (err) return fail("data file", err);
    }
    SignatureInfo* sig = nullptr;
    // Each step runs only when the ones before succeeded: create the signature record, add the
    // data files of doc to it, then sign.
    err = SignatureInfo_new(&sig, doc, nullptr);
    if (!err) err = addAllDocInfos(doc, sig);
    if (!err) err = calculateSigInfoSignature(doc, sig, 0, argv[2], argv[4], argv[3]);
    if (err) return fail("signing", err);
    TessarkMemBuf xml = {nullptr, 0};
    // The signature element is serialized into a memory buffer, appended to bytes, and the buffer
    // released.
    err = addSignatureInfoXML(&xml, doc, sig);
    if (err) return fail("signature element", err);
    bytes.append(static_cast<const char*>(xml.pMem), static_cast<size_t>(xml.nLen));
    tsrkMemBuf_free(&xml);
    bytes += "</SignedDoc>\n";
    // From here on only bytes is used; the model document is no longer needed.
    SignedDoc_free(doc);
    const double builtSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - built0).count();

    // The CA certificate is read once, before and outside the timed rounds.
    FILE* f = std::fopen(argv[5], "r");
    X509* ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    if (!ca) return fail("reading the CA certificate", -1);
    // -1 marks that no round has finished; with ROUNDS 0 the loop is skipped and both results
    // print as -1.
    double best = -1, bestWall = -1;
    for (int r = 0; r < rounds; r++) {
        const double c0 = cpuSeconds();
        const auto w0 = std::chrono::steady_clock::now();
        SignedDoc* read = nullptr;
        // Each round parses the container afresh, so parsing is part of the measured cost.
        err = tsrkSaxReadSignedDocFromMemory(&read, bytes.data(), static_cast<int>(bytes.size()), 1 << 20);
        // A read that succeeded but does not hold n data files and exactly one signature counts as
        // failure -1.
        if (!err && (!read || read->nDataFiles != n || read->nSignatures != 1)) err = -1;
        if (!err) err = verifySignatureInfoCERT(read, read->pSignatures[0], ca, nullptr, 1, nullptr, 0);
        if (read) SignedDoc_free(read);
        // Both times are taken after the document is freed, so freeing is counted too.
        const double cpu = cpuSeconds() - c0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        if (err) {
            X509_free(ca);
            return fail("read and verify", err);
        }
        // The minimums are kept separately, so the best processor time and the best wall time may
        // come from different rounds.
        if (best < 0 || cpu < best) best = cpu;
        if (bestWall < 0 || wall < bestWall) bestWall = wall;
    }
    X509_free(ca);
    struct rusage ru {};
    // The peak resident memory includes building and signing, not only the verification.
    getrusage(RUSAGE_SELF, &ru);
    std::printf("data_files=%d\n", n);
    std::printf("container_bytes=%zu\n", bytes.size());
    std::printf("build_seconds=%.2f\n", builtSecs);
    std::printf("verify_seconds=%.4f\n", bestWall);
    std::printf("verify_cpu_seconds=%.4f\n", best);
    std::printf("peak_rss_KiB=%ld\n", ru.ru_maxrss);
    return 0;
}
