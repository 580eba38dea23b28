// Reads a small signed and confirmed container from memory and verifies it
// (signatures and confirmations) over and over, in one or more threads that
// each work on their own copy of the container and of the certificates.
// Reports the microseconds per read-and-verify, the operations per second
// and the peak resident memory.
//   bench_verify_container CONTAINER INTER-CA ROOT-CA RESPONDER SECONDS THREADS
// (SECONDS below 0: that many rounds per thread instead)
#include <tessark/tessark.h>

#include <openssl/pem.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr readPem(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (!f) return nullptr;
    X509Ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return x;
}

struct Args {
    std::string container;
    const char* inter;
    const char* root;
    const char* responder;
};

// One round: read the container from memory, verify it, free it.
int readAndVerify(const std::string& bytes, X509* inter, X509** cas, X509* responder) {
    SignedDoc* doc = nullptr;
    int err = tsrkSaxReadSignedDocFromMemory(&doc, bytes.data(), static_cast<int>(bytes.size()), 1 << 20);
    if (!err && doc) err = verifySigDocCERT(doc, inter, cas, nullptr, responder, nullptr, 1, nullptr, 0);
    if (!doc && !err) err = -1;
    if (doc) SignedDoc_free(doc);
    return err;
}

struct Worker {
    long rounds = 0;
    int err = 0;
};

void work(const Args& a, double seconds, std::atomic<bool>& go, Worker& w) {
    const std::string bytes = a.container;  // this thread's own copy
    X509Ptr inter = readPem(a.inter), root = readPem(a.root), responder = readPem(a.responder);
    if (!inter || !root || !responder) {
        w.err = -2;
        return;
    }
    X509* cas[] = {root.get(), inter.get(), nullptr};
    while (!go.load()) std::this_thread::yield();
    // A negative time is a number of rounds (for instruction counts).
    const long fixedRounds = seconds < 0 ? static_cast<long>(-seconds) : 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        int err = readAndVerify(bytes, inter.get(), cas, responder.get());
        if (err) {
            w.err = err;
            return;
        }
        w.rounds++;
    } while (fixedRounds ? w.rounds < fixedRounds : std::chrono::steady_clock::now() < end);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s CONTAINER INTER-CA ROOT-CA RESPONDER SECONDS THREADS\n", argv[0]);
        return 2;
    }
    initTessarkLib();
    std::ifstream in(argv[1], std::ios::binary);
    Args a{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), argv[2], argv[3],
           argv[4]};
    if (a.container.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const double seconds = std::stod(argv[5]);
    const int nThreads = std::stoi(argv[6]);
    {
        // Warm-up, and a check that the container verifies at all.
        X509Ptr inter = readPem(a.inter), root = readPem(a.root), responder = readPem(a.responder);
        X509* cas[] = {root.get(), inter.get(), nullptr};
        int err = readAndVerify(a.container, inter.get(), cas, responder.get());
        if (err) {
            std::fprintf(stderr, "verification failed: %d\n", err);
            return 1;
        }
    }
    std::vector<Worker> workers(static_cast<size_t>(nThreads));
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < nThreads; i++)
        threads.emplace_back(work, std::cref(a), seconds, std::ref(go), std::ref(workers[static_cast<size_t>(i)]));
    const auto t0 = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long rounds = 0;
    for (const Worker& w : workers) {
        if (w.err) {
            std::fprintf(stderr, "verification failed in a thread: %d\n", w.err);
            return 1;
        }
        rounds += w.rounds;
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("container_bytes=%zu\n", a.container.size());
    std::printf("threads=%d\n", nThreads);
    std::printf("rounds=%ld\n", rounds);
    std::printf("ops_per_second=%.1f\n", static_cast<double>(rounds) / secs);
    // Wall time per operation of one thread.
    std::printf("us_per_op=%.1f\n", secs * 1e6 * nThreads / static_cast<double>(rounds));
    // Processor time per operation (user and system, all threads): what an
    // operation costs whatever else shares the machine.
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("cpu_us_per_op=%.1f\n", cpu * 1e6 / static_cast<double>(rounds));
    std::printf("peak_rss_KiB=%ld\n", ru.ru_maxrss);
    return 0;
}
