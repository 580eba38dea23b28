// Helpers shared by the model modules: counted pointer arrays that are
// allocated with malloc (callers of the C interface see them as plain arrays)
// and a few text helpers.
#ifndef TESSARK_INTERNAL_OBJMODEL_H
#define TESSARK_INTERNAL_OBJMODEL_H

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <tessark/TessarkObj.h>

namespace tessark {

// Appends `item` to the counted array (`arr`, `n`), which lives in one block
// of the C allocator (callers of the C interface see a plain array and free
// it with free()). The block grows geometrically: when it has no room for one
// more pointer it is reallocated to twice the count, so that appending many
// items costs time linear in their number. The room is what the allocator
// says the block holds, whoever allocated it. Returns false, leaving
// everything unchanged, when a bigger block cannot be had.
template <typename T>
bool appendPtr(T**& arr, int& n, T* item) {
    const size_t count = n > 0 && arr ? static_cast<size_t>(n) : 0;
    const size_t room = arr ? malloc_usable_size(arr) / sizeof(T*) : 0;
    if (room < count + 1) {
        const size_t want = count < 4 ? count + 1 : count * 2;
        T** grown = static_cast<T**>(std::realloc(count ? arr : nullptr, sizeof(T*) * want));
        if (!grown) return false;
        if (!count && arr) std::free(arr);
        arr = grown;
    }
    arr[count] = item;
    n = static_cast<int>(count + 1);
    return true;
}

// Removes entry `idx` (0 <= idx < n) without freeing it; later entries move
// down one place. An array that becomes empty is freed and set to NULL.
template <typename T>
void removePtr(T**& arr, int& n, int idx) {
    for (int i = idx; i + 1 < n; ++i) arr[i] = arr[i + 1];
    --n;
    if (n <= 0) {
        std::free(arr);
        arr = nullptr;
        n = 0;
    } else {
        arr[n] = nullptr;
    }
}

// Frees a counted array of heap strings.
inline void freeStrings(char**& arr, int& n) {
    if (arr) {
        for (int i = 0; i < n; ++i) std::free(arr[i]);
        std::free(arr);
    }
    arr = nullptr;
    n = 0;
}

// The number after the first character of an identifier such as D12 or S3.
inline int idNumber(const char* id) { return std::atoi(id + 1); }

// True when the container writes texts of the newest format version: every
// version other than 1.0, 1.1 and 1.2.
inline bool isVersion13(const SignedDoc* pSigDoc) {
    const char* v = pSigDoc && pSigDoc->szFormatVer ? pSigDoc->szFormatVer : "";
    return std::strcmp(v, "1.0") != 0 && std::strcmp(v, "1.1") != 0 && std::strcmp(v, "1.2") != 0;
}

inline bool isVersion(const SignedDoc* pSigDoc, const char* ver) {
    return pSigDoc && pSigDoc->szFormatVer && std::strcmp(pSigDoc->szFormatVer, ver) == 0;
}

// "NULL" for a missing text, for debug lines.
inline const char* orNull(const char* s) { return s ? s : "NULL"; }

}  // namespace tessark

#endif  // TESSARK_INTERNAL_OBJMODEL_H
