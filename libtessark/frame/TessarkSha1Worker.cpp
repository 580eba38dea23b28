// SHA-1 on a second thread (internal/Sha1Worker.h).
#include "internal/Sha1Worker.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace tessark {

// ok_ is false if the context cannot be made or initialised, and start then does nothing.
Sha1Worker::Sha1Worker(size_t blockSize, size_t blocks) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), sha1Md(), nullptr) == 1;
    start(blockSize, blocks);
}

// Takes over a context the caller has already started, possibly with data in it. It is accepted
// only if its algorithm is SHA-1.
Sha1Worker::Sha1Worker(EvpMdCtxPtr started, size_t blockSize, size_t blocks) : ctx_(std::move(started)) {
    const EVP_MD* md = ctx_ ? EVP_MD_CTX_get0_md(ctx_.get()) : nullptr;
    ok_ = md && EVP_MD_get_type(md) == NID_sha1;
    start(blockSize, blocks);
}

Sha1Worker::~Sha1Worker() { stop(); }

// Block 0 becomes the current one, and the rest wait in free_. With 3 blocks, free_ holds 1 and 2.
// If the thread cannot be created, the blocks exist, but update and finish take the inline path.
void Sha1Worker::start(size_t blockSize, size_t blocks) {
    if (!ok_) return;
    if (blockSize == 0) blockSize = kDefaultBlockSize;
    // One block is filled while another is digested.
    if (blocks < 2) blocks = 2;
    try {
        blocks_.resize(blocks);
        for (Block& b : blocks_) b.bytes.resize(blockSize);
        for (size_t i = 1; i < blocks; i++) free_.push_back(i);
    } catch (const std::bad_alloc&) {
        // Without the blocks the bytes are digested at once.
        blocks_.clear();
        free_.clear();
        inline_ = true;
        return;
    }
    current_ = 0;
    haveCurrent_ = true;
    try {
        thread_ = std::thread(&Sha1Worker::run, this);
    } catch (const std::system_error&) {
        inline_ = true;
    }
}

bool Sha1Worker::ok() const {
    if (!ok_ || done_) return false;
    // failed_ is written by the worker thread, so it is read under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return !failed_;
}

void Sha1Worker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // closing_ does not stop the loop while blocks are still queued, so every handed-over
        // block is digested. stop_ leaves queued blocks undigested.
        toWorker_.wait(lock, [this] { return stop_ || closing_ || !full_.empty(); });
        if (stop_ || full_.empty()) break;
        const size_t i = full_.front();
        full_.pop_front();
        // Digesting outside the lock lets the caller fill another block meanwhile. A block that
        // sits in neither queue is touched only by the thread holding its index.
        lock.unlock();
        Block& b = blocks_[i];
        const bool stepOk = EVP_DigestUpdate(ctx_.get(), b.bytes.data(), b.len) == 1;
        lock.lock();
        b.len = 0;
        free_.push_back(i);
        if (!stepOk) failed_ = true;
        toCaller_.notify_one();
        if (failed_) break;
    }
}

bool Sha1Worker::handOver() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (failed_) return false;
    full_.push_back(current_);
    haveCurrent_ = false;
    toWorker_.notify_one();
    // The caller blocks here while all other blocks wait in the worker's queue.
    toCaller_.wait(lock, [this] { return failed_ || !free_.empty(); });
    if (failed_) return false;
    current_ = free_.front();
    free_.pop_front();
    haveCurrent_ = true;
    blocks_[current_].len = 0;
    return true;
}

bool Sha1Worker::update(const void* data, size_t len) {
    if (!ok_ || done_) return false;
    if (len == 0) return true;
    if (inline_) {
        ok_ = EVP_DigestUpdate(ctx_.get(), data, len) == 1;
        return ok_;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Example: block size 4, current block holding 3 bytes, len 6. One byte fills the block and it
    // is handed over, the next four fill another, and one byte is left in a third.
    while (len > 0) {
        Block& b = blocks_[current_];
        const size_t room = b.bytes.size() - b.len;
        const size_t take = len < room ? len : room;
        std::memcpy(b.bytes.data() + b.len, p, take);
        b.len += take;
        p += take;
        len -= take;
        if (b.len == b.bytes.size() && !handOver()) {
            ok_ = false;
            return false;
        }
    }
    return true;
}

void Sha1Worker::join() {
    if (thread_.joinable()) thread_.join();
}

bool Sha1Worker::finish(unsigned char* out) {
    if (!ok_ || done_) {
        stop();
        return false;
    }
    // Set first, so a second finish, or any later update, returns false.
    done_ = true;
    if (!inline_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only a partly filled current block is queued. A full one was already handed over in
            // update.
            if (haveCurrent_ && blocks_[current_].len > 0) {
                full_.push_back(current_);
                haveCurrent_ = false;
            }
            closing_ = true;
            toWorker_.notify_one();
        }
        // Joining waits until every queued block is digested, and it makes failed_ safe to read
        // without the lock.
        join();
        if (failed_) {
            ok_ = false;
            return false;
        }
    }
    unsigned int n = 0;
    ok_ = EVP_DigestFinal_ex(ctx_.get(), out, &n) == 1 && n == kSha1Len;
    const bool result = ok_;
    ok_ = false;
    return result;
}

// Used by the destructor as well. It abandons queued blocks, and after finish has joined the
// thread it does nothing more than clear the flags.
void Sha1Worker::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            toWorker_.notify_one();
        }
        join();
    }
    done_ = true;
    ok_ = false;
}

}  // namespace tessark
