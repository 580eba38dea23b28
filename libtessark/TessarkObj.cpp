// The signed document model.
#include <tessark/TessarkObj.h>

#include <cstdlib>
#include <cstring>

#include "internal/Errors.h"

int setString(char** dest, const char* value, int valLen) {
    TSRK_RETURN_IF_NULL_PARAM(dest);
    TSRK_RETURN_IF_NULL_PARAM(value);
    std::free(*dest);
    *dest = nullptr;
    size_t n = valLen == -1 ? std::strlen(value) + 1 : static_cast<size_t>(valLen < 0 ? 0 : valLen);
    // One spare byte keeps binary copies terminated for careless readers.
    *dest = static_cast<char*>(std::malloc(n + 1));
    TSRK_RETURN_IF_BAD_ALLOC(*dest);
    std::memcpy(*dest, value, n);
    (*dest)[n] = 0;
    return ERR_OK;
}
