// Data file extraction with a single-pass scanner: the container is read in
// blocks and lexed byte by byte (tags with quoted attributes, comments,
// CDATA sections and processing instructions), so that only a top-level
// DataFile element with the wanted Id is taken, and its body ends at its own
// end tag whatever the body holds. Memory stays constant: the body is
// written as it streams, Base64 is decoded line by line.
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkDfExtract.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkObj.h>
#include <tessark/TessarkSAXParser.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/ConfigAccess.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "read/SaxShared.h"

using namespace tessark;

namespace {

constexpr size_t kMaxName = 99;
constexpr size_t kMaxValue = 4096;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Resolves the predefined entities and character references of an attribute
// value; false for any other reference.
bool resolveRefs(std::string& v) {
    if (v.find('&') == std::string::npos) return true;
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] != '&') {
            out += v[i];
            continue;
        }
        size_t semi = v.find(';', i);
        if (semi == std::string::npos) return false;
        std::string ref = v.substr(i + 1, semi - i - 1);
        i = semi;
        if (ref == "amp") out += '&';
        else if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            char* end = nullptr;
            unsigned long cp = ref[1] == 'x' ? std::strtoul(ref.c_str() + 2, &end, 16) : std::strtoul(ref.c_str() + 1, &end, 10);
            if (!end || *end || cp == 0 || cp > 0x10FFFF) return false;
            // UTF-8 of the code point.
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        } else {
            return false;
        }
    }
    v.swap(out);
    return true;
}

int openOutput(const char* szDataFileName, FilePtr& out) {
    std::vector<char> name;
    TSRK_RETURN_IF_ERR(sax::convertName(szDataFileName, name));
    out.reset(std::fopen(name.data(), "wb"));
    if (!out) {
        tsrkDebug(1, "tsrkExtractDataFile", "Error writing file: %s", szDataFileName);
        TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fopen(szDataFileName))");
    }
    return ERR_OK;
}

class Scanner {
public:
    Scanner(const char* wantedId, const char* outName, bool noChange)
        : wanted_(wantedId), outName_(outName), noChange_(noChange) {}
    ~Scanner() { EVP_ENCODE_CTX_free(ectx_); }
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Feeds a block; returns an error code (recorded), 0 otherwise.
    int feed(const char* p, size_t n) {
        size_t i = 0;
        while (i < n && !done_) {
            // Text of the wanted body up to the next markup goes in one run.
            if (inBody_ && !closing_ && st_ == St::Text && depth_ == bodyDepth_) {
                const void* lt = std::memchr(p + i, '<', n - i);
                size_t end = lt ? static_cast<size_t>(static_cast<const char*>(lt) - p) : n;
                if (end > i) {
                    TSRK_RETURN_IF_ERR(emitRun(p + i, end - i));
                    i = end;
                    continue;
                }
            }
            int err = step(p[i++]);
            if (err) return err;
        }
        return flushOut();
    }
    // End of input.
    int finish() {
        if (done_ || !found_) return ERR_OK;
        TSRK_RETURN_ERROR(ERR_XML_PARSE, "(data file ends with </DataFile>)");
    }
    bool done() const { return done_; }
    bool found() const { return found_; }
    long extracted() const { return extracted_; }
    long expected() const { return expected_; }
    // Content types whose body is the document.
    bool hasBody() const { return base64_ || ctype_ == CONTENT_EMBEDDED; }
    int closeOutput() {
        int err = flushOut();
        if (out_ && std::fclose(out_.release()) != 0 && !err) {
            TSRK_RECORD(ERR_FILE_WRITE, "(fclose(szDataFileName))");
            err = ERR_FILE_WRITE;
        }
        return err;
    }

private:
    enum class St {
        Text, Lt, LtBody, StartName, InTag, AttrName, AfterAttrName, BeforeValue, Value, EmptySlash,
        EndName, EndAfterName, Pi, PiQ, Bang, Comment, Cdata
    };

    int malformed(const char* what) {
        TSRK_RECORD(ERR_XML_PARSE, what);
        return ERR_XML_PARSE;
    }

    int step(char c) {
        if (inBody_ && !closing_) {
            if (st_ == St::Text && c == '<' && depth_ == bodyDepth_) {
                st_ = St::LtBody;
                return ERR_OK;
            }
            if (st_ == St::LtBody) {
                if (c == '/') {
                    closing_ = true;
                    st_ = St::EndName;
                    name_.clear();
                    return ERR_OK;
                }
                if (base64_) return malformed("(no markup inside a Base64 body)");
                TSRK_RETURN_IF_ERR(emit('<'));
                st_ = St::Lt;
            }
            TSRK_RETURN_IF_ERR(emit(c));
        }
        switch (st_) {
            case St::Text:
                if (c == '<') st_ = St::Lt;
                else if (depth_ == 0 && rootSeen_ && !isSpace(c)) return malformed("(nothing but markup after the root)");
                break;
            case St::LtBody:
                break;
            case St::Lt:
                if (c == '?') st_ = St::Pi;
                else if (c == '!') {
                    st_ = St::Bang;
                    bang_.clear();
                } else if (c == '/') {
                    st_ = St::EndName;
                    name_.clear();
                } else if (!isSpace(c) && c != '>' && c != '=' && c != '"' && c != '\'') {
                    st_ = St::StartName;
                    name_.assign(1, c);
                    id_.clear();
                    ctype_.clear();
                    size_.clear();
                    idOk_ = ctypeOk_ = true;
                } else {
                    return malformed("(tag name)");
                }
                break;
            case St::StartName:
                if (isSpace(c)) st_ = St::InTag;
                else if (c == '>') return startTagEnd(false);
                else if (c == '/') st_ = St::EmptySlash;
                else if (name_.size() < kMaxName) name_ += c;
                else nameLong_ = true;
                break;
            case St::InTag:
                if (isSpace(c)) break;
                if (c == '>') return startTagEnd(false);
                if (c == '/') st_ = St::EmptySlash;
                else if (c == '=' || c == '"' || c == '\'' || c == '<') return malformed("(attribute name)");
                else {
                    st_ = St::AttrName;
                    attr_.assign(1, c);
                }
                break;
            case St::AttrName:
                if (c == '=') st_ = St::BeforeValue;
                else if (isSpace(c)) st_ = St::AfterAttrName;
                else if (c == '>' || c == '/' || c == '<' || c == '"' || c == '\'') return malformed("(attribute)");
                else if (attr_.size() < kMaxName) attr_ += c;
                break;
            case St::AfterAttrName:
                if (isSpace(c)) break;
                if (c != '=') return malformed("(attribute =)");
                st_ = St::BeforeValue;
                break;
            case St::BeforeValue:
                if (isSpace(c)) break;
                if (c != '"' && c != '\'') return malformed("(quoted attribute value)");
                quote_ = c;
                value_.clear();
                valueLong_ = false;
                st_ = St::Value;
                break;
            case St::Value:
                if (c == quote_) {
                    attrDone();
                    st_ = St::InTag;
                } else if (c == '<') {
                    return malformed("(no < in attribute values)");
                } else if (value_.size() < kMaxValue) {
                    value_ += c;
                } else {
                    valueLong_ = true;
                }
                break;
            case St::EmptySlash:
                if (c != '>') return malformed("(/>)");
                return startTagEnd(true);
            case St::EndName:
                if (c == '>') return endTag();
                if (isSpace(c)) st_ = St::EndAfterName;
                else if (name_.size() < kMaxName) name_ += c;
                else nameLong_ = true;
                break;
            case St::EndAfterName:
                if (isSpace(c)) break;
                if (c != '>') return malformed("(end tag)");
                return endTag();
            case St::Pi:
                if (c == '?') st_ = St::PiQ;
                break;
            case St::PiQ:
                if (c == '>') st_ = St::Text;
                else if (c != '?') st_ = St::Pi;
                break;
            case St::Bang: {
                bang_ += c;
                static const char* const kForms[] = {"--", "[CDATA["};
                if (bang_ == "--") {
                    st_ = St::Comment;
                    run_ = 0;
                } else if (bang_ == "[CDATA[") {
                    if (depth_ == 0) return malformed("(CDATA inside an element)");
                    st_ = St::Cdata;
                    run_ = 0;
                } else {
                    bool prefix = false;
                    for (const char* f : kForms) prefix = prefix || std::strncmp(f, bang_.c_str(), bang_.size()) == 0;
                    // Containers carry no document type declaration.
                    if (!prefix) return malformed("(comment or CDATA section; no DTD)");
                }
                break;
            }
            case St::Comment:
                if (c == '>' && run_ >= 2) st_ = St::Text;
                else if (c == '-') run_++;
                else run_ = 0;
                break;
            case St::Cdata:
                if (c == '>' && run_ >= 2) st_ = St::Text;
                else if (c == ']') run_++;
                else run_ = 0;
                break;
        }
        return ERR_OK;
    }

    void attrDone() {
        if (inBody_ || depth_ != 1 || name_ != "DataFile") return;
        if (attr_ == "Id") {
            id_ = value_;
            idOk_ = !valueLong_ && resolveRefs(id_);
        } else if (attr_ == "ContentType") {
            ctype_ = value_;
            ctypeOk_ = !valueLong_ && resolveRefs(ctype_);
        } else if (attr_ == "Size") {
            size_ = value_;
        }
    }

    int startTagEnd(bool empty) {
        st_ = St::Text;
        if (nameLong_) {
            nameLong_ = false;
            if (!inBody_ && depth_ <= 1) name_.clear();
        }
        if (!inBody_) {
            if (depth_ == 0) {
                if (rootSeen_) return malformed("(one root element)");
                rootSeen_ = true;
                if (name_ != "SignedDoc") TSRK_RETURN_ERROR(ERR_UNSUPPORTED_FORMAT, "(root element is SignedDoc)");
            } else if (depth_ == 1 && name_ == "DataFile" && !found_ && idOk_ && id_ == wanted_) {
                TSRK_RETURN_IF_ERR(startBody(empty));
            }
        }
        if (!empty) depth_++;
        if (found_ && !inBody_ && !empty && depth_ == 2 && !done_) {
            inBody_ = true;
            bodyDepth_ = depth_;
        }
        return ERR_OK;
    }

    int startBody(bool empty) {
        found_ = true;
        if (!ctypeOk_) TSRK_RETURN_ERROR(ERR_BAD_DATAFILE_CONTENT_TYPE, "(ContentType)");
        base64_ = ctype_ == CONTENT_EMBEDDED_BASE64;
        expected_ = size_.empty() ? 0 : std::atol(size_.c_str());
        TSRK_RETURN_IF_ERR(openOutput(outName_, out_));
        if (base64_ && !noChange_) {
            ectx_ = EVP_ENCODE_CTX_new();
            TSRK_RETURN_IF_BAD_ALLOC(ectx_);
            EVP_DecodeInit(ectx_);
        }
        if (empty) done_ = true;
        return ERR_OK;
    }

    int endTag() {
        st_ = St::Text;
        if (closing_) {
            if (name_ != "DataFile" || nameLong_) return malformed("(</DataFile>)");
            TSRK_RETURN_IF_ERR(finishBody());
            closing_ = false;
            inBody_ = false;
            done_ = true;
            return ERR_OK;
        }
        nameLong_ = false;
        if (depth_ == 0) return malformed("(end tag of an open element)");
        depth_--;
        return ERR_OK;
    }

    int emit(char c) {
        if (!base64_) return put(c);
        if (c == '&') return malformed("(no references inside a Base64 body)");
        if (noChange_) {
            // Line ends as the XML parser delivers them: the text the digest covers.
            bool wasCr = lastCr_;
            lastCr_ = c == '\r';
            if (c == '\r') return put('\n');
            if (c == '\n' && wasCr) return ERR_OK;
            return put(c);
        }
        if (isSpace(c)) return ERR_OK;
        if (!isBase64Char(c)) TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body holds only Base64 characters)");
        line_[linePos_++] = c;
        if (linePos_ == 64) return decodeLine();
        return ERR_OK;
    }

    // A run of body text without markup: what emit does for each byte.
    int emitRun(const char* p, size_t n) {
        if (!base64_ || (noChange_ && !std::memchr(p, '\r', n) && !std::memchr(p, '&', n) && !lastCr_)) {
            if (base64_) lastCr_ = false;
            return putBytes(p, n);
        }
        if (noChange_) {
            for (size_t i = 0; i < n; i++) TSRK_RETURN_IF_ERR(emit(p[i]));
            return ERR_OK;
        }
        // 0: Base64 character, 1: white space, 2: anything else.
        static const struct Classes {
            unsigned char c[256];
            Classes() {
                for (int i = 0; i < 256; i++) c[i] = isBase64Char(static_cast<char>(i)) ? 0 : 2;
                c[static_cast<unsigned char>(' ')] = c[static_cast<unsigned char>('\t')] = 1;
                c[static_cast<unsigned char>('\n')] = c[static_cast<unsigned char>('\r')] = 1;
            }
        } kClasses;
        clean_.resize(n);
        size_t m = 0;
        for (size_t i = 0; i < n; i++) {
            const unsigned char c = static_cast<unsigned char>(p[i]);
            const unsigned char k = kClasses.c[c];
            if (k == 0) {
                clean_[m++] = static_cast<char>(c);
            } else if (k == 2) {
                if (c == '&') return malformed("(no references inside a Base64 body)");
                TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body holds only Base64 characters)");
            }
        }
        clean_.resize(m);
        if (linePos_ > 0) TSRK_RETURN_IF_ERR(decodeLine());
        if (clean_.empty()) return ERR_OK;
        decoded_.resize(clean_.size() / 4 * 3 + 80);
        int outl = 0;
        if (EVP_DecodeUpdate(ectx_, decoded_.data(), &outl, reinterpret_cast<const unsigned char*>(clean_.data()),
                             static_cast<int>(clean_.size())) < 0) {
            TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body decodes)");
        }
        return putBytes(reinterpret_cast<const char*>(decoded_.data()), static_cast<size_t>(outl));
    }

    int decodeLine() {
        unsigned char out[70];
        int outl = 0;
        line_[linePos_] = '\n';
        if (EVP_DecodeUpdate(ectx_, out, &outl, reinterpret_cast<unsigned char*>(line_), linePos_ + 1) < 0) {
            TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body decodes)");
        }
        linePos_ = 0;
        return putBytes(reinterpret_cast<char*>(out), static_cast<size_t>(outl));
    }

    int finishBody() {
        if (base64_ && !noChange_) {
            if (linePos_ > 0) TSRK_RETURN_IF_ERR(decodeLine());
            unsigned char out[70];
            int outl = 0;
            if (EVP_DecodeFinal(ectx_, out, &outl) < 0) {
                TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body decodes)");
            }
            TSRK_RETURN_IF_ERR(putBytes(reinterpret_cast<char*>(out), static_cast<size_t>(outl)));
        }
        return flushOut();
    }

    int put(char c) {
        pending_ += c;
        extracted_++;
        return pending_.size() >= 65536 ? flushOut() : ERR_OK;
    }
    int putBytes(const char* p, size_t n) {
        pending_.append(p, n);
        extracted_ += static_cast<long>(n);
        return pending_.size() >= 65536 ? flushOut() : ERR_OK;
    }
    int flushOut() {
        if (pending_.empty() || !out_) return ERR_OK;
        if (std::fwrite(pending_.data(), 1, pending_.size(), out_.get()) != pending_.size()) {
            TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fwrite(szDataFileName))");
        }
        pending_.clear();
        return ERR_OK;
    }

    std::string wanted_;
    const char* outName_;
    bool noChange_;
    St st_ = St::Text;
    int depth_ = 0;
    bool rootSeen_ = false;
    std::string name_, attr_, value_, bang_;
    bool nameLong_ = false, valueLong_ = false;
    char quote_ = '"';
    int run_ = 0;
    std::string id_, ctype_, size_;
    bool idOk_ = true, ctypeOk_ = true;
    bool found_ = false, inBody_ = false, closing_ = false, done_ = false;
    int bodyDepth_ = 0;
    bool base64_ = false, lastCr_ = false;
    EVP_ENCODE_CTX* ectx_ = nullptr;
    char line_[66] = {0};
    int linePos_ = 0;
    FilePtr out_;
    std::string pending_;
    std::string clean_;
    std::vector<unsigned char> decoded_;
    long extracted_ = 0;
    long expected_ = 0;
};

// Writes what a loaded container caches for the data file; `used` tells
// whether there was anything.
int writeCached(SignedDoc* pSigDoc, const char* szDataFileName, const char* szDocId, bool noChange, bool& used) {
    used = false;
    if (!pSigDoc) return ERR_OK;
    DataFile* pDf = getDataFileWithId(pSigDoc, szDocId);
    if (!pDf || !pDf->mbufContent.pMem || pDf->mbufContent.nLen <= 0) return ERR_OK;
    // An XML body is cached as the reader rebuilt it from the parse
    // (references resolved, CDATA as text, quotes normalised): the body as
    // the container has it comes from the container file itself.
    if (pDf->szContentType && std::strcmp(pDf->szContentType, CONTENT_EMBEDDED) == 0) return ERR_OK;
    const void* data = nullptr;
    long len = 0;
    MallocPtr decoded;
    if (noChange && pDf->szContentType && std::strcmp(pDf->szContentType, CONTENT_EMBEDDED_BASE64) == 0) {
        // "NO-CHANGE": the body as the container has it.
        data = pDf->mbufContent.pMem;
        len = pDf->mbufContent.nLen;
    } else {
        void* buf = nullptr;
        TSRK_RETURN_IF_ERR(tsrkGetDataFileCachedData(pSigDoc, szDocId, &buf, &len));
        if (!buf) return ERR_OK;
        decoded.reset(buf);
        data = buf;
    }
    used = true;
    tsrkDebug(3, "tsrkExtractDataFile", "Using cached data: %ld bytes", len);
    FilePtr out;
    TSRK_RETURN_IF_ERR(openOutput(szDataFileName, out));
    if (len > 0 && std::fwrite(data, 1, static_cast<size_t>(len), out.get()) != static_cast<size_t>(len)) {
        TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fwrite(szDataFileName))");
    }
    if (std::fclose(out.release()) != 0) TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fclose(szDataFileName))");
    return ERR_OK;
}

}  // namespace

int tsrkExtractDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName, const char* szDocId,
                        const char* szCharset) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(szDataFileName);
    TSRK_RETURN_IF_NULL_PARAM(szDocId);
    TSRK_RETURN_IF_NULL_PARAM(szCharset);
    tsrkDebug(3, __func__, "SigDoc: %s, docid: %s, tessark: %s, file: %s, charset: %s", pSigDoc ? "OK" : "NULL",
              szDocId, szFileName, szDataFileName, szCharset);
    const bool noChange = std::strcmp(szCharset, "NO-CHANGE") == 0;
    try {
        bool used = false;
        TSRK_RETURN_IF_ERR(writeCached(pSigDoc, szDataFileName, szDocId, noChange, used));
        if (used) return ERR_OK;
        std::vector<char> name;
        TSRK_RETURN_IF_ERR(sax::convertName(szFileName, name));
        FilePtr in(std::fopen(name.data(), "rb"));
        if (!in) {
            tsrkDebug(1, __func__, "Error reading file: %s", szFileName);
            TSRK_RETURN_ERROR(ERR_FILE_READ, "(fopen(szFileName))");
        }
        Scanner scanner(szDocId, szDataFileName, noChange);
        std::vector<char> buf(65536);
        int err = ERR_OK;
        while (!err && !scanner.done()) {
            size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
            if (n == 0) {
                err = scanner.finish();
                break;
            }
            if (tessark::configLookupInt("DEBUG_LEVEL", 1) >= 6)
                tsrkDebug(6, __func__, "Parsing %zu bytes: \n%.*s\n", n, static_cast<int>(n), buf.data());
            err = scanner.feed(buf.data(), n);
        }
        int closeErr = scanner.closeOutput();
        if (!err) err = closeErr;
        if (!err && !scanner.found()) {
            // Nothing is written, and a caller that saves content before
            // overwriting a container must not take that for success.
            TSRK_RECORD(ERR_BAD_DATAFILE_INDEX, "(the container has a data file with this Id)");
            err = ERR_BAD_DATAFILE_INDEX;
        }
        tsrkDebug(3, __func__, "Extracted DF: %s to %s size: %ld expected: %ld", szDocId, szDataFileName,
                  scanner.extracted(), scanner.expected());
        if (!err && scanner.found() && !noChange && scanner.hasBody() && scanner.extracted() != scanner.expected())
            tsrkDebug(1, __func__, "Warning! Extracted: %ld bytes but expected: %ld bytes", scanner.extracted(),
                      scanner.expected());
        return err;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkSaxExtractDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName,
                           const char* szDocId, const char* szCharset) {
    return tsrkExtractDataFile(pSigDoc, szFileName, szDataFileName, szDocId, szCharset);
}
