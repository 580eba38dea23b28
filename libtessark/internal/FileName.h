// File names: every file that the library opens by a caller's name is
// opened through here, with the one conversion (tsrkConvertFileName) and the
// one length limit.
#ifndef TESSARK_INTERNAL_FILENAME_H
#define TESSARK_INTERNAL_FILENAME_H

#include <cstring>
#include <string>

#include "internal/Owners.h"

namespace tessark {

// Bytes of a converted file name, with its terminating zero: the system's
// own path limit, so that no name the system could open is refused.
constexpr size_t kMaxFileName = 4096;

// True when `name` fits the limit (a longer name is never cut, since a cut
// name would name another file).
inline bool fileNameFits(const char* name) { return name && std::strlen(name) < kMaxFileName; }

// The name converted for opening. A name that does not fit records and
// returns 5 "Insufficient target buffer length".
int convertFileName(const char* name, std::string& out);

// Opens the converted name with fopen's `mode`; null when the name does
// not convert (5 recorded) or the file cannot be opened (nothing recorded:
// the caller records its own code, 2 or 3).
FilePtr openFile(const char* name, const char* mode);
// The same for an OpenSSL file BIO, and for a descriptor from open(2).
BioPtr openFileBio(const char* name, const char* mode);
UniqueFd openFileFd(const char* name, int flags, unsigned mode);

}  // namespace tessark

#endif  // TESSARK_INTERNAL_FILENAME_H
