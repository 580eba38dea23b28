// Writing a container: the entry points of the container writer. A
// container read from a file can be written again over that file: the data
// files it took from there are copied, as they stand, by the data file
// extractor's reading of that file, which is why these sit above the reader.
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkDfExtract.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkGen.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal/ConfigAccess.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/SinkBio.h"
#include "read/SaxShared.h"
#include "write/ContainerWriter.h"

namespace {

using namespace tessark::sax::extract;

const char* orEmpty(const char* s) { return s ? s : ""; }

// Pieces read from the old container at a time.
constexpr size_t kScanChunk = 256 * 1024;

// What a loaded container caches for a Base64 body is its text as the
// container has it: that is copied instead of the file's.
const DataFile* cachedBase64(const DataFile* pDf) {
    return pDf && pDf->mbufContent.pMem && pDf->mbufContent.nLen > 0 && pDf->szContentType &&
                   std::strcmp(pDf->szContentType, CONTENT_EMBEDDED_BASE64) == 0
               ? pDf
               : nullptr;
}

// The bodies of the data files taken over from an old container, read in
// one pass by the data file extractor's reading (read/SaxShared.h): the
// extractor's handlers, with the wanted Id moved on to the next data file
// the writer will ask for as soon as one has been delivered. A body read
// before the writer asks for it (small data files: one chunk holds many)
// is held until it does, so what is held is at most about one chunk. A
// data file asked for out of the container's order is read by a pass of
// its own, as before.
class OldContainerScan final : public tessark::OldBodies {
public:
    OldContainerScan(SignedDoc* pSigDoc, const char* szOldFile, const std::vector<DataFile*>& planned)
        : doc_(pSigDoc), file_(orEmpty(szOldFile)) {
        std::memset(&parse_.pctx, 0, sizeof(parse_.pctx));
        parse_.owner = this;
        for (DataFile* pDf : planned)
            if (!cachedBase64(pDf)) {
                plan_.emplace_back();
                plan_.back().df = pDf;
            }
    }
    ~OldContainerScan() override {
        parse_.pctx.bDataFile = nullptr;  // ours, freed by its owner
        tsrkSAXCleanup(&parse_.pctx);
    }

    int copy(DataFile* pDf, const tessark::OldBodySink& sink) override {
        tsrkDebug(3, "createSignedXMLDoc", "Copy DataFile: %s from: %s", pDf ? orEmpty(pDf->szId) : "",
                  file_.c_str());
        if (const DataFile* cached = cachedBase64(pDf)) {
            TSRK_RETURN_IF_ERR(sink.start(std::string()));
            return sink.data(cached->mbufContent.pMem, static_cast<size_t>(cached->mbufContent.nLen));
        }
        if (asked_ >= plan_.size() || plan_[asked_].df != pDf || plan_[asked_].missed) {
            if (asked_ < plan_.size() && plan_[asked_].df == pDf) asked_++;
            return copyOnItsOwn(pDf, sink);
        }
        const size_t idx = asked_++;
        Entry& e = plan_[idx];
        if (!opened_) open();
        if (openErr_) return openErr_;
        copying_ = static_cast<long>(idx);
        sink_ = &sink;
        tagSent_ = false;
        sinkErr_ = ERR_OK;
        int err = ERR_OK;
        if (e.started) {
            tagSent_ = true;
            err = sink.start(e.tag);
        }
        if (!err && !e.held.empty()) err = sink.data(e.held.data(), e.held.size());
        std::string().swap(e.held);
        while (!err && !e.done && !e.missed && feed_.step(bypass_))
            if (sinkErr_) err = sinkErr_;
        copying_ = -1;
        sink_ = nullptr;
        // What was kept of this data file is no longer needed.
        std::string().swap(e.tag);
        std::string().swap(e.held);
        if (err) return err;
        if (sinkErr_) return sinkErr_;
        if (e.done) return ERR_OK;
        // The parse stopped at a fault, or the file ended first.
        if (int last = getLastError()) return last;
        if (wantedState(&parse_.pctx) >= 2) TSRK_RETURN_ERROR(ERR_XML_PARSE, "(data file body ends with </DataFile>)");
        TSRK_RETURN_ERROR(ERR_BAD_DATAFILE_INDEX, "(the container has a data file with this Id)");
    }

    int finish() override {
        if (!opened_) return ERR_OK;
        if (openErr_) return openErr_;
        while (feed_.step(bypass_)) {
        }
        feed_.end();
        if (int last = getLastError()) return last;
        if (wantedState(&parse_.pctx) >= 2) TSRK_RETURN_ERROR(ERR_XML_PARSE, "(data file body ends with </DataFile>)");
        return ERR_OK;
    }

private:
    struct Entry {
        DataFile* df = nullptr;
        std::string tag;   // its start tag, as the reader collects it
        std::string held;  // body read before the writer asked for it
        bool started = false, done = false, missed = false;
    };
    // The parse state handed to the handlers, and who reads with it.
    struct Parse {
        SigDocParse pctx;
        OldContainerScan* owner;
    };
    static OldContainerScan* ownerOf(void* ctx) {
        return ctx ? reinterpret_cast<Parse*>(static_cast<SigDocParse*>(ctx))->owner : nullptr;
    }

    void open() {
        opened_ = true;
        std::vector<char> name;
        openErr_ = tessark::sax::convertName(file_.c_str(), name);
        if (openErr_) return;
        f_.reset(std::fopen(name.data(), "rb"));
        if (!f_) {
            tsrkDebug(1, "tsrkSAXGetDataFile", "Error reading file: %s", file_.c_str());
            TSRK_RECORD(ERR_FILE_READ, "(fopen(szFileName))");
            openErr_ = ERR_FILE_READ;
            return;
        }
        // Read in large pieces straight into the feed's buffer.
        std::setvbuf(f_.get(), nullptr, _IONBF, 0);
        bioFn_ = [this](const void* data, size_t n) { return piece(data, n); };
        bio_ = tessark::newSinkBio(&bioFn_);
        if (!bio_) {
            TSRK_RECORD(ERR_BAD_ALLOC, "(sink BIO)");
            openErr_ = ERR_BAD_ALLOC;
            return;
        }
        SigDocParse& pctx = parse_.pctx;
        pctx.bKeepBase64 = 1;
        pctx.bDataFile = bio_.get();
        pctx.szInputFileName = const_cast<char*>(file_.c_str());
        pctx.tStartParse = time(nullptr);
        table_ = *extractSAXHandler;
        extractStart_ = table_.startElement;
        extractEnd_ = table_.endElement;
        table_.startElement = onStart;
        table_.endElement = onEnd;
        bypass_ = tessark::sax::extractBypass(&pctx);
        tessark::sax::t_debugLevel = tessark::configLookupInt("DEBUG_LEVEL", 1);
        openErr_ = feed_.begin(&pctx, &table_, f_.get(), name.data(), nullptr, 0, kScanChunk);
        if (!openErr_) wantNext();
    }

    // The wanted Id becomes that of the next data file to copy; one whose
    // Id has been passed already is left to a pass of its own.
    void wantNext() {
        char* wanted = wantedId(&parse_.pctx);
        const auto& seen = tessark::sax::shape().dataFileIds;
        for (; next_ < plan_.size(); next_++) {
            Entry& e = plan_[next_];
            const char* id = e.df ? e.df->szId : nullptr;
            if (id && !seen.count(id) && tessark::sax::copyField(wanted, sizeof(parse_.pctx.ctx3), id)) return;
            e.missed = true;
        }
        wanted[0] = 0;
    }

    static void onStart(void* ctx, const xmlChar* name, const xmlChar** atts) {
        OldContainerScan* self = ownerOf(ctx);
        if (!self) return;
        SigDocParse* pctx = &self->parse_.pctx;
        const bool before = wantedState(pctx) == 0 && wantedId(pctx)[0];
        self->extractStart_(ctx, name, atts);
        if (before && wantedState(pctx) == 1 && self->next_ < self->plan_.size() && !hasUnreadErrors())
            self->started(reinterpret_cast<const char**>(atts));
    }

    static void onEnd(void* ctx, const xmlChar* name) {
        OldContainerScan* self = ownerOf(ctx);
        if (!self) return;
        SigDocParse* pctx = &self->parse_.pctx;
        const bool wanted = wantedId(pctx)[0] != 0;
        self->extractEnd_(ctx, name);
        if (wanted && !wantedId(pctx)[0] && self->next_ < self->plan_.size() && !hasUnreadErrors()) {
            self->plan_[self->next_].done = true;
            self->next_++;
            self->wantNext();
        }
    }

    // The start tag of the data file that is wanted now.
    void started(const char** atts) {
        Entry& e = plan_[next_];
        tessark::MemBuf tag;
        if (tessark::sax::appendStartTag(tag.get(), "DataFile", atts, nullptr, tessark::sax::t_emptyElement) != ERR_OK) {
            sinkErr_ = ERR_BAD_ALLOC;
            return;
        }
        try {
            e.tag.assign(static_cast<const char*>(tag->pMem), static_cast<size_t>(tag->nLen));
        } catch (const std::bad_alloc&) {
            TSRK_RECORD(ERR_BAD_ALLOC, "(DataFile start tag)");
            sinkErr_ = ERR_BAD_ALLOC;
            return;
        }
        e.started = true;
        if (copying_ == static_cast<long>(next_)) {
            tagSent_ = true;
            if (int err = toSink([&] { return sink_->start(e.tag); })) sinkErr_ = err;
        }
    }

    // Runs a step of the writer's sink from within the parser's callbacks,
    // which no exception may cross.
    template <class F>
    static int toSink(F&& f) {
        try {
            return f();
        } catch (const std::exception&) {
            TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(copying a data file body)");
        }
    }

    // A piece of the body of the data file that is wanted now.
    int piece(const void* data, size_t n) {
        if (next_ >= plan_.size()) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(the data file being copied)");
        if (copying_ == static_cast<long>(next_) && tagSent_) {
            int err = toSink([&] { return sink_->data(data, n); });
            if (err) sinkErr_ = err;
            return err;
        }
        try {
            plan_[next_].held.append(static_cast<const char*>(data), n);
        } catch (const std::bad_alloc&) {
            TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(data file body)");
        }
        return ERR_OK;
    }

    // A data file asked for out of order: a pass of its own.
    int copyOnItsOwn(DataFile* pDf, const tessark::OldBodySink& sink) {
        OldContainerScan one(doc_, file_.c_str(), std::vector<DataFile*>{pDf});
        int err = one.copy(pDf, sink);
        if (!err) err = one.finish();
        return err;
    }

    SignedDoc* doc_;
    std::string file_;
    std::vector<Entry> plan_;
    size_t next_ = 0;   // the entry the parse wants (or delivers) now
    size_t asked_ = 0;  // the entry the writer asks for next
    long copying_ = -1;
    const tessark::OldBodySink* sink_ = nullptr;
    bool tagSent_ = false;
    int sinkErr_ = ERR_OK;
    bool opened_ = false;
    int openErr_ = ERR_OK;
    Parse parse_;
    tessark::FilePtr f_;
    tessark::SinkFunction bioFn_;
    tessark::BioPtr bio_;
    xmlSAXHandler table_{};
    startElementSAXFunc extractStart_ = nullptr;
    endElementSAXFunc extractEnd_ = nullptr;
    tessark::sax::ChunkHook bypass_;
    // Last: its parse state is ended first.
    tessark::sax::PushFeed feed_;
};

std::unique_ptr<tessark::OldBodies> openOldBodies(SignedDoc* pSigDoc, const char* szOldFile,
                                                  std::vector<DataFile*> planned) {
    try {
        return std::make_unique<OldContainerScan>(pSigDoc, szOldFile, planned);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

int createSignedXMLDoc(SignedDoc* pSigDoc, const char* szOldFile, const char* szSigDocFile, TessarkMemBuf* pMBufXML) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(szSigDocFile || pMBufXML);
    try {
        return tessark::writeContainer(pSigDoc, szOldFile, szSigDocFile, pMBufXML, openOldBodies);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int createSignedDoc(SignedDoc* pSigDoc, const char* szOldFile, const char* szOutputFile) {
    clearErrors();
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(szOutputFile);
    TSRK_RETURN_IF_ERR(tessark::checkFormat(pSigDoc));
    int err = createSignedXMLDoc(pSigDoc, szOldFile, szOutputFile, nullptr);
    if (err) TSRK_RECORD(err, "(createSignedXMLDoc(pSigDoc, szOldFile, szOutputFile, NULL) == 0)");
    return err;
}

int createSignedDocInMemory(SignedDoc* pSigDoc, const char* szOldFile, TessarkMemBuf* pMBuf) {
    clearErrors();
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pMBuf);
    TSRK_RETURN_IF_ERR(tessark::checkFormat(pSigDoc));
    int err = createSignedXMLDoc(pSigDoc, szOldFile, nullptr, pMBuf);
    if (err) TSRK_RECORD(err, "(createSignedXMLDoc(pSigDoc, szOldFile, NULL, pMBuf) == 0)");
    return err;
}
