// The container writer, for its entry points (read/TessarkGenRewrite.cpp).
#ifndef TESSARK_WRITE_CONTAINERWRITER_H
#define TESSARK_WRITE_CONTAINERWRITER_H

#include <tessark/TessarkObj.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessark {

// Takes the body of a data file copied from an old container: `start`
// once, with the element's start tag as the old container's reader
// collects it for its digest (empty when the body is the one the reader
// kept in the model), then `data` piece by piece. Each returns 0 or an
// error it has recorded, which ends the copy.
struct OldBodySink {
    std::function<int(const std::string& startTag)> start;
    std::function<int(const void* data, size_t len)> data;
};

// The bodies of the data files a container takes over from the old
// container file it was read from, read in one forward pass over that file
// as the writer asks for them in their order (a data file asked for out of
// that order costs a pass of its own).
class OldBodies {
public:
    virtual ~OldBodies() = default;
    // Hands the content of `pDf` as the old container holds it to `sink`.
    // 0, or the error of the old container or of the sink.
    virtual int copy(DataFile* pDf, const OldBodySink& sink) = 0;
    // Reads what is left of the old container: a fault anywhere in it
    // (a second data file with an Id copied, a malformed end) is returned,
    // and the container written from it must not be kept.
    virtual int finish() = 0;
};

// Opens the old container `szOldFile` for the data files `planned`, which
// the writer copies in this order; null when no memory is left.
using OpenOldBodies = std::unique_ptr<OldBodies> (*)(SignedDoc* pSigDoc, const char* szOldFile,
                                                     std::vector<DataFile*> planned);

// Writes the container to the file `szSigDocFile` and/or the buffer
// `pMBufXML`. Data files whose name is a bare file name came from
// `szOldFile` (when it exists): their content is copied from there
// through `openOld`, straight into the new container (which replaces its
// target only when everything was written). A body that no longer has the
// digest the model holds for it (the old file changed since it was read)
// is refused with 21; that and any other fault of the old container end
// the writing with its error and leave the target and the buffer as they
// were.
int writeContainer(SignedDoc* pSigDoc, const char* szOldFile, const char* szSigDocFile, TessarkMemBuf* pMBufXML,
                   OpenOldBodies openOld);

// 0 for the formats the writer writes, else records 97 or 71.
int checkFormat(const SignedDoc* pSigDoc);

}  // namespace tessark

#endif  // TESSARK_WRITE_CONTAINERWRITER_H
