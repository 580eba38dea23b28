// Growable memory buffers, always followed by one zero byte.
#include <tessark/TessarkMem.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "internal/Errors.h"

// Appends len bytes and keeps one zero byte after the content; a len of -1 means strlen(data). A
// buffer with null pMem and nLen 0 starts empty. The allocator's real block size stands in for a
// capacity field. Example: used 100, append 1, so need is 102. If room is 104, nothing is
// reallocated. If room is 101, want becomes 151, and should that realloc fail, 102 is tried.
int tsrkMemAppendData(TessarkMemBuf* pBuf, const void* data, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(data);
    if (len == -1) len = static_cast<long>(std::strlen(static_cast<const char*>(data)));
    TSRK_RETURN_IF_NOT(len >= 0, ERR_INVALID_PARAMETER);
    const size_t used = static_cast<size_t>(pBuf->nLen);
    const size_t need = used + static_cast<size_t>(len) + 1;
    // A buffer built by many small appends grows by half its size at a
    // time, so that appending stays linear; the block may be larger than
    // its content.
    const size_t room = pBuf->pMem ? malloc_usable_size(pBuf->pMem) : 0;
    char* p = static_cast<char*>(pBuf->pMem);
    if (need > room) {
        size_t want = need;
        if (pBuf->pMem && used > 0) {
            const size_t more = used + used / 2 + 1;
            if (more > want) want = more;
        }
        void* grown = std::realloc(pBuf->pMem, want);
        // A failed realloc leaves the old block valid, so retrying with the same pointer is sound.
        // On final failure the buffer is left unchanged.
        if (!grown && want > need) grown = std::realloc(pBuf->pMem, want = need);
        if (!grown) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "");
        p = static_cast<char*>(grown);
        pBuf->pMem = grown;
    }
    if (len > 0) std::memcpy(p + used, data, static_cast<size_t>(len));
    // Written even when len is 0, so appending nothing to an empty buffer gives it a one-byte
    // block holding zero.
    p[used + static_cast<size_t>(len)] = 0;
    pBuf->nLen += len;
    return ERR_OK;
}

// Grows the content to len, zero-filling the new bytes and the terminator. Example: nLen 5, len 8
// reallocates to 9 bytes, clears bytes 5 to 8, and sets nLen to 8. A len below nLen is raised to
// nLen, so the call only rewrites the terminator.
int tsrkMemSetLength(TessarkMemBuf* pBuf, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    // Shrinking is not done here; callers lower nLen themselves.
    if (len < pBuf->nLen) len = pBuf->nLen;
    void* grown = std::realloc(pBuf->pMem, static_cast<size_t>(len) + 1);
    if (!grown) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "");
    char* p = static_cast<char*>(grown);
    std::memset(p + pBuf->nLen, 0, static_cast<size_t>(len - pBuf->nLen) + 1);
    pBuf->pMem = grown;
    pBuf->nLen = len;
    return ERR_OK;
}

int tsrkMemAssignData(TessarkMemBuf* pBuf, const void* data, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(data);
    // data must not lie inside pBuf's own block, because that block is freed before the copy.
    std::free(pBuf->pMem);
    pBuf->pMem = nullptr;
    pBuf->nLen = 0;
    return tsrkMemAppendData(pBuf, data, len);
}

int tsrkMemBuf_free(TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    std::free(pBuf->pMem);
    pBuf->pMem = nullptr;
    pBuf->nLen = 0;
    return ERR_OK;
}

int tsrkMemAssignString(char** dest, const char* src) {
    TSRK_RETURN_IF_NULL_PARAM(dest);
    TSRK_RETURN_IF_NULL_PARAM(src);
    // The old string is freed first. If strdup fails, *dest is left null.
    std::free(*dest);
    *dest = strdup(src);
    if (!*dest) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "");
    return ERR_OK;
}

// pBuf2 is emptied, then filled with pBuf1's content with each non-overlapping match of search
// replaced, scanning left to right. Example: "aaa" with search "aa" and replacement "b" gives
// "ba". An empty search copies the content unchanged.
int tsrkMemReplaceSubstr(TessarkMemBuf* pBuf1, TessarkMemBuf* pBuf2, const char* search, const char* replacement) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf1);
    TSRK_RETURN_IF_NULL_PARAM(pBuf1->pMem);
    TSRK_RETURN_IF_NULL_PARAM(pBuf2);
    TSRK_RETURN_IF_NULL_PARAM(search);
    TSRK_RETURN_IF_NULL_PARAM(replacement);
    tsrkMemBuf_free(pBuf2);
    const char* src = static_cast<const char*>(pBuf1->pMem);
    const size_t n = std::strlen(search);
    int err = ERR_OK;
    long i = 0;
    while (i < pBuf1->nLen && err == ERR_OK) {
        // The zero byte after the content ends every comparison in bounds.
        if (n > 0 && static_cast<size_t>(pBuf1->nLen - i) >= n && std::memcmp(src + i, search, n) == 0) {
            err = tsrkMemAppendData(pBuf2, replacement, -1);
            i += static_cast<long>(n);
        } else {
            err = tsrkMemAppendData(pBuf2, src + i, 1);
            i++;
        }
    }
    // An empty pBuf1 leaves pBuf2 without a block; this gives it an empty, zero-terminated one.
    if (err == ERR_OK && !pBuf2->pMem) err = tsrkMemAppendData(pBuf2, "", 0);
    return err;
}

int tsrkMemCompareMemBufs(const TessarkMemBuf* pBuf1, const TessarkMemBuf* pBuf2) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf1);
    TSRK_RETURN_IF_NULL_PARAM(pBuf1->pMem);
    TSRK_RETURN_IF_NULL_PARAM(pBuf2);
    TSRK_RETURN_IF_NULL_PARAM(pBuf2->pMem);
    // Returns 0 when the lengths and bytes match, and 1 otherwise.
    if (pBuf1->nLen != pBuf2->nLen) return 1;
    return std::memcmp(pBuf1->pMem, pBuf2->pMem, static_cast<size_t>(pBuf1->nLen)) == 0 ? 0 : 1;
}
