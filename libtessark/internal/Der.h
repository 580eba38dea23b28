// DER encoding of an OpenSSL object into a string.
#ifndef TESSARK_INTERNAL_DER_H
#define TESSARK_INTERNAL_DER_H

#include <string>

namespace tessark {

// The DER form of `obj` made by its i2d function; empty when there is no
// object or it cannot be encoded.
template <typename T, typename Fn>
std::string derOf(T* obj, Fn i2d) {
    if (!obj) return std::string();
    int n = i2d(obj, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
    if (i2d(obj, &p) != n) return std::string();
    return out;
}

}  // namespace tessark

#endif  // TESSARK_INTERNAL_DER_H
