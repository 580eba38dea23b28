// Helpers shared by the model modules: counted pointer arrays that are
// allocated with malloc (callers of the C interface see them as plain arrays)
// and a few text helpers.
#ifndef TESSARK_INTERNAL_OBJMODEL_H
#define TESSARK_INTERNAL_OBJMODEL_H

#include <cstdlib>
#include <cstring>
#include <string>

#include <tessark/TessarkObj.h>

namespace tessark {

// Appends `item` to the counted array (`arr`, `n`): a new array of n + 1
// pointers receives the old entries and the old array is freed. Returns
// false, leaving everything unchanged, when the new array cannot be made.
template <typename T>
bool appendPtr(T**& arr, int& n, T* item) {
    T** grown = static_cast<T**>(std::malloc(sizeof(T*) * static_cast<size_t>(n + 1)));
    if (!grown) return false;
    if (n > 0 && arr) std::memcpy(grown, arr, sizeof(T*) * static_cast<size_t>(n));
    grown[n] = item;
    std::free(arr);
    arr = grown;
    ++n;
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
