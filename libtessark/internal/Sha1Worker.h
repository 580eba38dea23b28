// SHA-1 on a second thread: the caller hands bytes over as it reads them and
// goes on with its own work while another thread digests them. Used for
// long streams (a body of many MiB), where the digest would otherwise be
// most of the reader's or writer's time; a short stream costs less digested
// at once with Sha1 (starting a thread is not free).
//
// The bytes are copied into a few large blocks that pass between the two
// threads, so memory stays at blockSize * blocks whatever the stream's
// length, and the caller waits only when the digest has fallen that far
// behind. The digest is the one Sha1 gives for the same bytes in the same
// order, however they are split. A digest that cannot be continued (or a
// thread that cannot be started: the bytes are then digested at once on the
// caller's thread) is reported by update/finish as Sha1 reports it; the
// worker never records an error itself.
#ifndef TESSARK_INTERNAL_SHA1WORKER_H
#define TESSARK_INTERNAL_SHA1WORKER_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/Owners.h"
#include "internal/Sha1.h"

namespace tessark {

class Sha1Worker {
public:
    static constexpr size_t kDefaultBlockSize = 256 * 1024;
    static constexpr size_t kDefaultBlocks = 4;

    // Starts a new digest.
    explicit Sha1Worker(size_t blockSize = kDefaultBlockSize, size_t blocks = kDefaultBlocks);
    // Continues a digest the caller started (and has fed) with its own
    // context, which it hands over; null or a context that is not a
    // started SHA-1 digest gives a worker that is not ok().
    explicit Sha1Worker(EvpMdCtxPtr started, size_t blockSize = kDefaultBlockSize, size_t blocks = kDefaultBlocks);
    // Abandons whatever has not been digested and waits for the thread.
    ~Sha1Worker();

    Sha1Worker(const Sha1Worker&) = delete;
    Sha1Worker& operator=(const Sha1Worker&) = delete;

    // False once a step has failed, after finish() and after stop().
    bool ok() const;
    // Hands `len` bytes over (copied: the caller may reuse its buffer at
    // once). Waits while every block is still being digested.
    bool update(const void* data, size_t len);
    // Digests what is left, waits for the thread and writes the 20 bytes of
    // the digest to `out`. Once only.
    bool finish(unsigned char* out);
    // An early stop: abandons the work and waits for the thread. ok() is
    // false afterwards; calling it again, or destroying the worker, is
    // harmless.
    void stop();

private:
    struct Block {
        std::vector<unsigned char> bytes;
        size_t len = 0;
    };

    void start(size_t blockSize, size_t blocks);
    void run();
    // Hands the block being filled to the thread and takes a free one.
    bool handOver();
    void join();

    EvpMdCtxPtr ctx_;
    std::vector<Block> blocks_;
    // Indexes into blocks_: those waiting for the thread, and those free.
    std::deque<size_t> full_, free_;
    size_t current_ = 0;
    bool haveCurrent_ = false;
    mutable std::mutex mutex_;
    std::condition_variable toWorker_, toCaller_;
    // Set by the caller: no more blocks (closing_) or abandon them (stop_).
    bool closing_ = false, stop_ = false;
    // Set by the thread when a digest step fails.
    bool failed_ = false;
    // Caller side: finished or stopped; the digest could not start.
    bool done_ = false;
    bool ok_ = false;
    // Without a thread the bytes are digested at once.
    bool inline_ = false;
    std::thread thread_;
};

}  // namespace tessark

#endif  // TESSARK_INTERNAL_SHA1WORKER_H
