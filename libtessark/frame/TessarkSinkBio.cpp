// A write-only BIO that hands what is written to a function.
#include "internal/SinkBio.h"

#include <climits>

namespace tessark {

namespace {

int sinkWrite(BIO* b, const char* data, int len) {
    const SinkFunction* fn = static_cast<const SinkFunction*>(BIO_get_data(b));
    if (!fn || !*fn || len < 0) return -1;
    if (len == 0) return 0;
    return (*fn)(data, static_cast<size_t>(len)) == 0 ? len : -1;
}

long sinkCtrl(BIO* b, int cmd, long num, void* ptr) {
    (void)b;
    (void)num;
    (void)ptr;
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int sinkCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// Made once, for every thread, and kept for the life of the process.
const BIO_METHOD* sinkMethod() {
    static BIO_METHOD* const m = [] {
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessark sink");
        if (bm && (!BIO_meth_set_write(bm, sinkWrite) || !BIO_meth_set_ctrl(bm, sinkCtrl) ||
                   !BIO_meth_set_create(bm, sinkCreate))) {
            BIO_meth_free(bm);
            bm = nullptr;
        }
        return bm;
    }();
    return m;
}

}  // namespace

BioPtr newSinkBio(const SinkFunction* fn) {
    const BIO_METHOD* m = sinkMethod();
    if (!m || !fn) return BioPtr();
    BioPtr b(BIO_new(m));
    if (b) BIO_set_data(b.get(), const_cast<SinkFunction*>(fn));
    return b;
}

}  // namespace tessark
