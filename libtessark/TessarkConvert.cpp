// Character, hex and Base64 conversions.
#include <tessark/TessarkConvert.h>

#include <cstring>

#include "internal/Errors.h"

int tsrkConvertFileName(char* dest, int destlen, const char* src) {
    TSRK_RETURN_IF_NULL_PARAM(dest);
    TSRK_RETURN_IF_NULL_PARAM(src);
    // A non-positive size writes nothing and still returns ERR_OK.
    if (destlen <= 0) return ERR_OK;
    dest[0] = 0;
    size_t srcLen = std::strlen(src);
    // A name that does not fit keeps its first destlen - 1 bytes, e.g. 9 of 12 for destlen 10, and
    // records ERR_BUF_LEN while still returning ERR_OK.
    if (srcLen >= static_cast<size_t>(destlen)) {
        TSRK_SET_ERROR(ERR_BUF_LEN);
        // Keep the copy terminated inside the buffer.
        std::memcpy(dest, src, static_cast<size_t>(destlen) - 1);
        dest[destlen - 1] = 0;
        return ERR_OK;
    }
    std::memcpy(dest, src, srcLen + 1);
    return ERR_OK;
}
