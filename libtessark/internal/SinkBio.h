// A write-only BIO that hands every piece written to it to a function: lets
// code that writes to a BIO (the data file extractors) stream into any
// destination, a container being written for one.
#ifndef TESSARK_INTERNAL_SINKBIO_H
#define TESSARK_INTERNAL_SINKBIO_H

#include <openssl/bio.h>

#include <cstddef>
#include <functional>

#include "internal/Owners.h"

namespace tessark {

// Takes a piece; returns 0, or an error code (it has recorded), which makes
// the BIO's write fail.
using SinkFunction = std::function<int(const void* data, size_t len)>;

// A BIO whose writes go to *fn (which must outlive it); null when none can be
// made. Flushing succeeds; reading fails.
BioPtr newSinkBio(const SinkFunction* fn);

}  // namespace tessark

#endif  // TESSARK_INTERNAL_SINKBIO_H
