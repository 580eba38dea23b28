// Error registry: a ring of the last recorded errors for each calling thread,
// and the fixed table of error codes with their messages and classes.
#include <tessark/TessarkError.h>
#include <tessark/TessarkDebug.h>

#include <openssl/err.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Indexed directly by error code: getErrorString and getErrorClass check the code against
// TSRK_ERROR_COUNT and then read the entry at that index, so an entry's position is its code and
// entries cannot be reordered or removed without renumbering the codes.
ErrorMessage g_tsrkErrorStrings[TSRK_ERROR_COUNT] = {
    {"No errors", NO_ERRORS}, /* 0 */
    {"Digest type is not supported", LIBRARY}, /* 1 */
    {"Could not open file for reading", USER}, /* 2 */
    {"Could not open file for writing", USER}, /* 3 */
    {"Wrong digest length", LIBRARY}, /* 4 */
    {"Insufficient target buffer length", LIBRARY}, /* 5 */
    {"Wrong signature length", LIBRARY}, /* 6 */
    {"Failed to read the private key", TECHNICAL}, /* 7 */
    {"Failed to read the public key", TECHNICAL}, /* 8 */
    {"Failed to read certificate", USER}, /* 9 */
    {"Could not create SignedInfo object", LIBRARY}, /* 10 */
    {"Could not create SignedInfo object", LIBRARY}, /* 11 */
    {"Could not create SignedInfo object", LIBRARY}, /* 12 */
    {"Wrong signed document format", TECHNICAL}, /* 13 */
    {"Bad index", LIBRARY}, /* 14 */
    {"Failed to decode timestamp", TECHNICAL}, /* 15 */
    {"Error in document parsing", USER}, /* 16 */
    {"Signature type is not supported", LIBRARY}, /* 17 */
    {"Could not read read certificate from certificate store", TECHNICAL}, /* 18 */
    {"Wrong signature properties digest", TECHNICAL}, /* 19 */
    {"Wrong signature", USER}, /* 20 */
    {"Wrong document digest", USER}, /* 21 */
    {"Wrong document mime digest", TECHNICAL}, /* 22 */
    {"Wrong signature", TECHNICAL}, /* 23 */
    {"Invalid certificate", TECHNICAL}, /* 24 */
    {"OCSP request unsuccessful", TECHNICAL}, /* 25 */
    {"Unknown OCSP type", TECHNICAL}, /* 26 */
    {"No OCSP basic responce", TECHNICAL}, /* 27 */
    {"Wrong OCSP version", TECHNICAL}, /* 28 */
    {"Wrong OCSP response id", TECHNICAL}, /* 29 */
    {"Incorrect OCSP response count", TECHNICAL}, /* 30 */
    {"Incorrect OCSP response status", USER}, /* 31 */
    {"No single OCSP responce", TECHNICAL}, /* 32 */
    {"NONCE is missing", LIBRARY}, /* 33 */
    {"Missing signature for Notary", TECHNICAL}, /* 34 */
    {"Notary signature mismatch", USER}, /* 35 */
    {"Signers cert not trusted, missing CA cert!", USER}, /* 36 */
    {"Wrong certificate", USER}, /* 37 */
    {"Null pointer exception", LIBRARY}, /* 38 */
    {"Certificate pointer is null", LIBRARY}, /* 39 */
    {"Certificate Number pointer is null", LIBRARY}, /* 40 */
    {"Key pointer is null", LIBRARY}, /* 41 */
    {"Empty string", LIBRARY}, /* 42 */
    {"Datafile index out of range", LIBRARY}, /* 43 */
    {"Datafile count is out of sync", LIBRARY}, /* 44 */
    {"Attribute counter is out of sync", LIBRARY}, /* 45 */
    {"Attribute index is out of range", LIBRARY}, /* 46 */
    {"Signature index is out of range", LIBRARY}, /* 47 */
    {"Signature count is out of sync", LIBRARY}, /* 48 */
    {"Role index is out of range", LIBRARY}, /* 49 */
    {"Document info count is out of sync", LIBRARY}, /* 50 */
    {"Document info index is out of range", LIBRARY}, /* 51 */
    {"Notary index is out of range", LIBRARY}, /* 52 */
    {"Bad notary ID", LIBRARY}, /* 53 */
    {"Notary count is out of sync", LIBRARY}, /* 54 */
    {"X509 digest creation failed", LIBRARY}, /* 55 */
    {"Wrong certificate length", LIBRARY}, /* 56 */
    {"PKCS #11 DLL load failed", TECHNICAL}, /* 57 */
    {"Getting PKCS #11 slot list failed", TECHNICAL}, /* 58 */
    {"No such PKCS #11 slot", TECHNICAL}, /* 59 */
    {"No NatID card, wrong PIN or PIN blocked", USER}, /* 60 */
    {"Locating private key from NatID failed", TECHNICAL}, /* 61 */
    {"Reading certificate from NatID failed", TECHNICAL}, /* 62 */
    {"Decoding certificate failed", LIBRARY}, /* 63 */
    {"Signing data with NatID failed", USER}, /* 64 */
    {"Reading NatID card failed", USER}, /* 65 */
    {"No NatID card, or card can not be read", USER}, /* 66 */
    {"Can not open system store", TECHNICAL}, /* 67 */
    {"Certificate not found from store, probably cetificate not registered", USER}, /* 68 */
    {"CSP signing failed", USER}, /* 69 */
    {"Can not start CSP hashing", TECHNICAL}, /* 70 */
    {"CSP hash failed", LIBRARY}, /* 71 */
    {"Can not read CSP's hashing result", LIBRARY}, /* 72 */
    {"Can not open key", TECHNICAL}, /* 73 */
    {"Can not read key", TECHNICAL}, /* 74 */
    {"Requuested OCSP sign method not suported", LIBRARY}, /* 75 */
    {"Can not add Signer's name to requst", LIBRARY}, /* 76 */
    {"Decoding certificate failed", TECHNICAL}, /* 77 */
    {"Can not add Signer's name to requst", TECHNICAL}, /* 78 */
    {"Cannot add cert to OCSP request", TECHNICAL}, /* 79 */
    {"Can not sign OCSP request", USER}, /* 80 */
    {"Cert not issued by this CA, or wrong cert signature", USER}, /* 81 */
    {"Can not open pkcs12 container", USER}, /* 82 */
    {"Cannot modify signed doc. Remove signatures first.", USER}, /* 83 */
    {"Cannot remove signature if notary exists", USER}, /* 84 */
    {"Unsuported CERT_SEARCH method", LIBRARY}, /* 85 */
    {"Incorrct CERT_SEARCH pattern", LIBRARY}, /* 86 */
    {"Incorrect Notary signature digest", USER}, /* 87 */
    {"Wrong certificate in cache. Please try again.", USER}, /* 88 */
    {"XML content cannot contain the first XML line", USER}, /* 89 */
    {"Unsupported ZT-XML version. Please upgrade!", TECHNICAL}, /* 90 */
    {"Unsupported charset", TECHNICAL}, /* 91 */
    {"PKCS#12 certificate has expired. Please get a new onew from https://www.tessark.example/", USER}, /* 92 */
    {"User canceled certificate selection", USER}, /* 93 */
    {"Can't find default key container", TECHNICAL}, /* 94 */
    {"Connection error", USER}, /* 95 */
    {"Wrong URL or Proxy", USER}, /* 96 */
    {"Mandatory parameter is NULL", LIBRARY}, /* 97 */
    {"Memory allocation error", LIBRARY}, /* 98 */
    {"Error opening configuration file", USER}, /* 99 */
    {"Error in configuration file", USER}, /* 100 */
    {"Certificate has been revoked!", USER}, /* 101 */
    {"Certificate status unknow! Not supported by this CA?", USER}, /* 102 */
    {"PKCS#12 token file not defined!", USER}, /* 103 */
    {"PKCS#12 token file password not defined!", USER}, /* 104 */
    {"Invalid DataFile content type!", TECHNICAL}, /* 105 */
    {"Wrong OCSP responder URL!", USER}, /* 106 */
    {"Malformed OCSP request!", TECHNICAL}, /* 107 */
    {"Internal error in OCSP responder!", USER}, /* 108 */
    {"Try later! OCSP responder is busy", USER}, /* 109 */
    {"Must sign OCSP requests!", USER}, /* 110 */
    {"Unauthorized OCSP request!", USER}, /* 111 */
    {"Unknown Certificate issuer!", USER}, /* 112 */
    {"Invalid encryption method!", TECHNICAL}, /* 113 */
    {"Invalid xml namespace!", TECHNICAL}, /* 114 */
    {"Invalid EncryptionProperty index!", TECHNICAL}, /* 115 */
    {"Invalid EncryptedKey index!", TECHNICAL}, /* 116 */
    {"Transport key not ready!", USER}, /* 117 */
    {"Invalid data status for this operation!", USER}, /* 118 */
    {"Failed to decrypt the data!", USER}, /* 119 */
    {"Error converting charsets!", TECHNICAL}, /* 120 */
    {"Error compressing the data!", TECHNICAL}, /* 121 */
    {"Error decompressing the data!", TECHNICAL}, /* 122 */
    {"OCSP Responders cetificate not found!", USER}, /* 123 */
    {"Invalid characters in manifest or addres!", USER}, /* 124 */
    {"No transport key for this smartcard!", USER}, /* 125 */
    {"OCSP responder is not trusted! No certificate for this responder in local certstore!", USER}, /* 126 */
    {"Certificate not found!", USER}, /* 127 */
    {"Signature has no OCSP confirmation!", USER}, /* 128 */
    {"OCSP signature is wrong!", USER}, /* 129 */
    {"Invalid parameter!", TECHNICAL}, /* 130 */
    {"Generic SOAP error", TECHNICAL}, /* 131 */
    {"Invalid Timestamp type", TECHNICAL}, /* 132 */
    {"Invalid Include index", TECHNICAL}, /* 133 */
    {"Invalid TimestampInfo index", TECHNICAL}, /* 134 */
    {"Error creating timestamp request", TECHNICAL}, /* 135 */
    {"Error creating nonce", TECHNICAL}, /* 136 */
    {"Error converting text to OID", TECHNICAL}, /* 137 */
    {"Invalid HTTP response code", TECHNICAL}, /* 138 */
    {"Invalid Include index", TECHNICAL}, /* 139 */
    {"Invalid Include index", TECHNICAL}, /* 140 */
    {"Timestamp verification error", USER}, /* 141 */
    {"Error getting timestamp", USER}, /* 142 */
    {"TSA is not trusted! No certificate for this TSA in local certstore!", USER}, /* 143 */
    {"Incomplete or orphoned signature!", TECHNICAL}, /* 144 */
    {"Unknown WPKI user!", USER}, /* 145 */
    {"Invalid phone number for this WPKI user!", USER}, /* 146 */
    {"WPKI service is not trusted!", USER}, /* 147 */
    {"Service demands customer authentication!", USER}, /* 148 */
    {"Error signing with customers mobile phone! Unusable phone type?", USER}, /* 149 */
    {"Timeout during mobile signing!", USER}, /* 150 */
    {"User cancelled mobile signing!", USER}, /* 151 */
    {"MXD not ready!", USER}, /* 152 */
    {"Users phone is not reachable!", USER}, /* 153 */
    {"Error sending signing request to users mobile phone!", USER}, /* 154 */
    {"SIM card error!", USER}, /* 155 */
    {"Mobile signing service internal error!", USER}, /* 156 */
    {"", NO_ERRORS}, /* 157 */
};

namespace {

// Indexed by an ErrorClass value in checkTessarkErrors, which uses entry 0 for any class outside
// 0..3.
const char* const kErrorClassNames[4] = {"NO_ERRORS", "TECHNICAL", "USER", "LIBRARY"};
// Returned by getErrorString for a negative code or one at or beyond TSRK_ERROR_COUNT.
const char kNoMessage[] = "No error message defined for this error";

// The registry: an array of `g_threads` slots, each empty or owning a ring.
// The lock is taken only to create or free a ring, and when a thread first
// looks for its own: each thread keeps the answer (and its identifier) in
// thread-local storage, so recording and reading errors take no lock and
// make no system call.
ThreadErrors** g_registry = nullptr;
// Number of slots in g_registry, not the number of live rings: it only grows (1, 2, 4, ...), and a
// freed ring leaves an empty slot behind.
int g_threads = 0;
// Taken through lock() and unlock() as a manual pair, so every return path inside a locked section
// must call unlock() itself.
std::mutex g_registryMutex;
// Bumped whenever a ring is freed: a remembered answer from before is looked
// up again.
std::atomic<unsigned> g_freedRings{0};

void lock() { g_registryMutex.lock(); }
void unlock() { g_registryMutex.unlock(); }

// What a thread remembers of its ring.
struct RingCache {
    // Filled by getTid on the thread's first call and reset to 0 by forgetAfterFork in a child
    // process.
    pid_t tid = 0;               // 0 until first asked
    // Set even when the lookup found no ring, so a cached null answer also skips the lock until
    // the generation changes.
    bool known = false;          // `ring` is the answer as of `generation`
    // Value of g_freedRings read before the lookup that produced `ring`; a later free makes it
    // differ and forces a new lookup.
    unsigned generation = 0;
    ThreadErrors* ring = nullptr;
};
// Per thread, so the fast path in currentRing reads no shared state except the atomic counter.
thread_local RingCache t_cache;

// A child process starts with the thread that forked, under a new
// identifier: it looks its ring up afresh.
void forgetAfterFork() { t_cache = RingCache(); }

// Rings are kept per thread: a single-threaded process has one ring, keyed
// by an identifier equal to its process id.
pid_t getTid() {
    // Only the first call on a thread asks the kernel; later calls return the cached value.
    if (t_cache.tid == 0) {
        // A function-local static is initialised once per process, so the fork handler is
        // registered once however many threads call this.
        static const int atfork = pthread_atfork(nullptr, nullptr, forgetAfterFork);
        (void)atfork;
        // The kernel thread id; for the main thread it equals the process id.
        t_cache.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    }
    return t_cache.tid;
}

// Identifiers are compared by value.
bool isThreadEqual(pid_t a, pid_t b) { return a == b; }

// Index of the slot holding the ring of `tid`, or -1. Caller holds the lock.
int findSlotByTid(pid_t tid) {
    // The array does not exist until the first ring has been added.
    if (!g_registry) return -1;
    for (int i = 0; i < g_threads; i++) {
        // Empty slots, left by freed rings or by growth, are skipped.
        if (g_registry[i] && isThreadEqual(g_registry[i]->tid, tid)) return i;
    }
    return -1;
}

// Takes the lock itself, so callers must not hold it; the pointer is used after the lock is
// released.
ThreadErrors* findThreadErrorsByTid(pid_t tid) {
    lock();
    int slot = findSlotByTid(tid);
    ThreadErrors* found = slot >= 0 ? g_registry[slot] : nullptr;
    unlock();
    return found;
}

// Doubles the slot array (1 slot at first). Caller holds the lock.
int growErrorTable() {
    // Slot counts go 0 to 1, then 1 to 2, 2 to 4, 4 to 8.
    int newLen = g_threads == 0 ? 1 : g_threads * 2;
    // On failure realloc leaves the old array and its contents in place, so the registry stays
    // usable and only the new ring is refused.
    auto* grown = static_cast<ThreadErrors**>(std::realloc(g_registry, sizeof(ThreadErrors*) * static_cast<size_t>(newLen)));
    if (!grown) return ERR_BAD_ALLOC;
    // The new slots must read as empty for findEmptySlot and findSlotByTid.
    for (int i = g_threads; i < newLen; i++) grown[i] = nullptr;
    g_registry = grown;
    g_threads = newLen;
    return ERR_OK;
}

// Highest-numbered empty slot, or -1. Caller holds the lock.
int findEmptySlot() {
    // Keeps the last empty slot seen, so after growing from 4 to 8 slots it returns 7.
    int slot = -1;
    for (int i = 0; i < g_threads; i++) {
        if (!g_registry[i]) slot = i;
    }
    return slot;
}

// Adds a ring without first looking for one already held by `tid`; currentOrNewRing calls it only
// after currentRing found none.
ThreadErrors* addThreadErrorsByTid(pid_t tid) {
    lock();
    int slot = findEmptySlot();
    if (slot < 0) {
        // On allocation failure the lock is released here, since this return bypasses the unlock
        // at the end.
        if (growErrorTable() != ERR_OK) {
            unlock();
            return nullptr;
        }
        // Growth added at least one empty slot, so this search succeeds.
        slot = findEmptySlot();
    }
    // calloc zeroes the ring; the indices are then set to -1, which the readers treat as a ring
    // with nothing recorded.
    auto* ring = static_cast<ThreadErrors*>(std::calloc(1, sizeof(ThreadErrors)));
    if (ring) {
        ring->tid = tid;
        ring->currentErrorIdx = -1;
        ring->readErrorIdx = -1;
        // Every entry starts with code 0, the value getErrorInfo stops at.
        for (auto& e : ring->tsrkLastErrors) resetError(&e);
        g_registry[slot] = ring;
    }
    unlock();
    return ring;
}

// The calling thread's ring, or NULL when it has none.
ThreadErrors* currentRing() {
    // Reading the generation before the lookup means a ring freed during the lookup leaves a stale
    // generation cached, and the next call looks again.
    const unsigned generation = g_freedRings.load(std::memory_order_acquire);
    // Fast path: no lock and no system call while no ring has been freed since the answer was
    // cached.
    if (t_cache.known && t_cache.generation == generation) return t_cache.ring;
    ThreadErrors* ring = findThreadErrorsByTid(getTid());
    // Null is cached as well: a thread without a ring does not search again until some ring is
    // freed.
    t_cache.ring = ring;
    t_cache.generation = generation;
    t_cache.known = true;
    return ring;
}

// The calling thread's ring, created when it has none yet.
ThreadErrors* currentOrNewRing() {
    ThreadErrors* ring = currentRing();
    if (ring) return ring;
    // Read before the ring is added, for the same reason as in currentRing.
    const unsigned generation = g_freedRings.load(std::memory_order_acquire);
    ring = addThreadErrorsByTid(getTid());
    // On failure nothing is cached, so the next call tries again.
    if (ring) {
        t_cache.ring = ring;
        t_cache.generation = generation;
        t_cache.known = true;
    }
    return ring;
}

// Set while a thread writes the debug line of an error, so that an error
// raised by the debug log itself does not recurse.
thread_local bool t_inAddError = false;

}  // namespace

// A null pointer is ignored; the empty strings keep fileName and assertion printable with %s.
void resetError(ErrorInfo* pErrInfo) {
    if (!pErrInfo) return;
    pErrInfo->code = 0;
    pErrInfo->line = 0;
    pErrInfo->fileName = "";
    pErrInfo->assertion = "";
}

void addError(int code, const char* fileName, int line, const char* assertion) {
    ThreadErrors* ring = currentOrNewRing();
    if (!ring) return;
    // On a new or cleared ring the next write goes to slot 0; the slot a backward read wraps to
    // from 0 is zeroed so that such a read stops there.
    if (ring->currentErrorIdx < 0) resetError(&ring->tsrkLastErrors[TSRK_ERROR_RING - 1]);
    ring->currentErrorIdx++;
    // The write index wraps to 0 after the last slot.
    if (ring->currentErrorIdx >= TSRK_ERROR_RING) ring->currentErrorIdx = 0;
    // If writing the debug line records another error on this thread, that nested call stores it
    // without logging again.
    if (!t_inAddError) {
        t_inAddError = true;
        // Level 4, so the line is written only when DEBUG_LEVEL is 4 or higher; the default of 1
        // suppresses it.
        tsrkDebug(4, "addError", "Index: %d Error : %d at %s line %d, assertion %s", ring->currentErrorIdx, code,
                  fileName ? fileName : "", line, assertion ? assertion : "");
        t_inAddError = false;
    }
    ErrorInfo& e = ring->tsrkLastErrors[ring->currentErrorIdx];
    e.code = code;
    // Nulls become empty strings, so checkTessarkErrors can format both fields with %s.
    e.fileName = fileName ? fileName : "";
    e.line = line;
    e.assertion = assertion ? assertion : "";
    // Zeroes the slot after the new error, the oldest entry, as a stop mark for backward reads, so
    // at most TSRK_ERROR_RING - 1 errors are readable at once.
    resetError(&ring->tsrkLastErrors[(ring->currentErrorIdx + 1) % TSRK_ERROR_RING]);
    // Every new error moves the read cursor to itself, so reading restarts from the newest error.
    ring->readErrorIdx = ring->currentErrorIdx;
}

// Pops errors newest first: after errors A, B, C are recorded in slots 0, 1, 2, calls return C, B,
// A, and then the wrapped slot, zeroed earlier, gives null.
ErrorInfo* getErrorInfo(void) {
    ThreadErrors* ring = currentRing();
    if (!ring || ring->readErrorIdx < 0) return nullptr;
    ErrorInfo* e = &ring->tsrkLastErrors[ring->readErrorIdx];
    // The cursor does not move at the stop mark, so further calls keep returning null until a new
    // error is recorded.
    if (e->code == 0) return nullptr;
    ring->readErrorIdx--;
    // From slot 0 the cursor wraps to the last slot.
    if (ring->readErrorIdx < 0) ring->readErrorIdx = TSRK_ERROR_RING - 1;
    return e;
}

// Peeks at the code the next getErrorInfo call would return, or 0, without moving the cursor.
int hasUnreadErrors(void) {
    ThreadErrors* ring = currentRing();
    if (!ring || ring->readErrorIdx < 0) return 0;
    return ring->tsrkLastErrors[ring->readErrorIdx].code;
}

// Same result as hasUnreadErrors: the newest unread code, not necessarily the newest recorded.
int getLastError(void) { return hasUnreadErrors(); }

// The ring stays allocated and registered; only its entries and indices are reset.
void clearErrors(void) {
    ThreadErrors* ring = currentRing();
    if (!ring) return;
    for (auto& e : ring->tsrkLastErrors) resetError(&e);
    ring->currentErrorIdx = -1;
    ring->readErrorIdx = -1;
}

const char* getErrorString(int code) {
    if (code < 0 || code >= TSRK_ERROR_COUNT) return kNoMessage;
    return g_tsrkErrorStrings[code].errorMessage;
}

// Out-of-range codes get NO_ERRORS, the class of code 0.
ErrorClass getErrorClass(int code) {
    if (code < 0 || code >= TSRK_ERROR_COUNT) return NO_ERRORS;
    return g_tsrkErrorStrings[code].errorClass;
}

// Drains every unread error to the debug log at level 1 and returns the last code read; because
// reads go newest to oldest, that is the oldest unread error, or 0 when there was none.
int checkTessarkErrors(void) {
    int last = 0;
    while (ErrorInfo* e = getErrorInfo()) {
        ErrorClass cls = getErrorClass(e->code);
        const char* clsName = (cls >= 0 && cls < 4) ? kErrorClassNames[cls] : kErrorClassNames[0];
        // Diagnostics go to the debug log (standard error by default), never
        // to standard output, which belongs to the caller.
        tsrkDebug(1, "checkTessarkErrors", "Error: %d - %s; file: %s line: %d; failed condition: %s, error class : %s",
                  e->code, getErrorString(e->code), e->fileName, e->line, e->assertion, clsName);
        last = e->code;
    }
    // Clears the whole ring, including entries below the stop mark that getErrorInfo never
    // reaches.
    clearErrors();
    return last;
}

namespace tessark {

// Pops each queued OpenSSL error into the debug log at `level` and returns the last code popped,
// cast to int, or 0 when the queue was empty.
int logOpenSslErrorQueue(int level) {
    unsigned long last = 0;
    // ERR_error_string_n truncates longer descriptions to fit and terminates the string.
    char buf[200];
    // Stops when the queue is empty, where the peek returns 0, or when the front code is 1.
    while (ERR_peek_error() > 1) {
        last = ERR_get_error();
        ERR_error_string_n(last, buf, sizeof(buf));
        tsrkDebug(level, "checkErrors", "ERROR: %ld - %s ", static_cast<long>(last), buf);
    }
    // Drops anything left, including an entry that stopped the loop.
    ERR_clear_error();
    return static_cast<int>(last);
}

}  // namespace tessark

// The caller asked for the queue: it goes to the debug log at level 1
// (standard error by default), never to standard output.
int checkErrors(void) { return tessark::logOpenSslErrorQueue(1); }

// Frees the ring of `threadID` and empties its slot for reuse; an unknown id changes nothing.
void freeThreadErrorsByTid(pid_t threadID) {
    lock();
    int slot = findSlotByTid(threadID);
    if (slot >= 0) {
        std::free(g_registry[slot]);
        g_registry[slot] = nullptr;
        // Every thread's cached answer becomes stale, so each looks its ring up again under the
        // lock; the freed thread then finds none, and its next addError creates a fresh ring.
        g_freedRings.fetch_add(1, std::memory_order_acq_rel);
    }
    unlock();
}
