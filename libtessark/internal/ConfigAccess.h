// Reads of the process-wide configuration store that are safe against other
// threads changing it: values are copied out while the store is locked.
//
// The store lock may be taken again by a thread that already holds it (an
// error recorded while the store is locked writes a debug line, which looks
// up "DEBUG_LEVEL"); such nested use does not lock again.
#ifndef TESSARK_INTERNAL_CONFIG_ACCESS_H
#define TESSARK_INTERNAL_CONFIG_ACCESS_H

#include <string>

namespace tessark {

// A number that changes whenever the store may have been changed through the
// library's functions: a value looked up while it stays the same is still
// the value.
unsigned configGeneration() noexcept;
// The integer value of `key` (private items first), or `defValue`. A
// thread keeps the last few values it read while the generation stays.
int configLookupInt(const char* key, int defValue) noexcept;
// Copies the value of `key` (private items first) into `out`; false when the
// key is absent or the copy cannot be made.
bool configLookupString(const char* key, std::string& out) noexcept;

}  // namespace tessark

#endif  // TESSARK_INTERNAL_CONFIG_ACCESS_H
