// A file written in place of another only once it is complete: the text
// goes to a new file next to the target, which replaces the target (one
// rename) when commit() succeeds. A file that is not committed is removed,
// so a failed write leaves the target as it was and nothing partial behind.
// A target that is a device or a pipe (a terminal, /dev/stdout) cannot be
// replaced and is written directly.
#ifndef TESSARK_INTERNAL_REPLACINGFILE_H
#define TESSARK_INTERNAL_REPLACINGFILE_H

#include <cstdio>
#include <string>

#include "internal/Owners.h"

namespace tessark {

class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile() { discard(); }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates the new file next to `target` (a symbolic link's own target
    // when `target` is one), with the permissions of an existing target or
    // those of a new file. Records and returns 3 when it cannot be made.
    int open(const char* target);
    FILE* get() const { return file_.get(); }
    // Flushes and closes the new file and puts it in the target's place;
    // records and returns 3 on any failure (the new file is then removed).
    int commit();
    // Closes and removes the new file; the target stays as it was.
    void discard();

private:
    FilePtr file_;
    std::string temp_;
    std::string target_;
};

}  // namespace tessark

#endif  // TESSARK_INTERNAL_REPLACINGFILE_H
