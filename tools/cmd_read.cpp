// Subcommands that read containers: list and extract.
#include <tessark/tessark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"

namespace {

// A text from the container as part of one line of output: control
// characters and the backslash are written as escapes (\n, \r, \t, \xNN,
// \\), so that no value can end a line or forge one.
std::string text(const char* s) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; p++) {
        const unsigned char c = *p;
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string quoted(const char* s) { return "\"" + text(s) + "\""; }

std::string hex(const TessarkMemBuf& b) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    const unsigned char* p = static_cast<const unsigned char*>(b.pMem);
    for (long i = 0; p && i < b.nLen; i++) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

std::string signerName(SignatureInfo* sig) {
    X509* cert = tsrkSigInfo_GetSignersCert(sig);
    if (!cert) return "(no certificate)";
    TessarkMemBuf cn = {nullptr, 0};
    std::string name = "(no CN)";
    if (tsrkCertGetSubjectCN(cert, &cn) == 0 && cn.pMem) name = static_cast<const char*>(cn.pMem);
    tsrkMemBuf_free(&cn);
    return name;
}

std::string roles(SignatureInfo* sig, int certified) {
    std::string out;
    int n = getCountOfSignerRoles(sig, certified);
    for (int i = 0; i < n; i++) {
        if (i) out += ", ";
        out += quoted(getSignerRole(sig, certified, i));
    }
    return out;
}

std::string place(const SignatureInfo* sig) {
    const SignatureProductionPlace& p = sig->sigProdPlace;
    std::string out;
    for (const char* part : {p.szCity, p.szStateOrProvince, p.szPostalCode, p.szCountryName}) {
        if (!part || !*part) continue;
        if (!out.empty()) out += ", ";
        out += text(part);
    }
    return out;
}

std::string responder(const NotaryInfo* n) {
    if (n->nRespIdType == RESPID_NAME_TYPE) return quoted(static_cast<const char*>(n->mbufRespId.pMem));
    if (n->nRespIdType == RESPID_KEY_TYPE) return "key hash " + hex(n->mbufRespId);
    return "(unknown)";
}

int runList(const std::vector<std::string>& args) {
    std::string container, reader = "sax", error;
    for (size_t i = 0; i < args.size(); i++) {
        if (readerOption(args, i, reader, error)) {
            if (!error.empty()) return fail("list: " + error);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("list: unknown option " + args[i]);
        } else if (container.empty()) {
            container = args[i];
        } else {
            return fail("list: usage: tessark list CONTAINER [--reader sax|pull]");
        }
    }
    if (container.empty()) return fail("list: usage: tessark list CONTAINER [--reader sax|pull]");
    SignedDoc* raw = nullptr;
    int err = readContainerWith(reader, container, &raw);
    DocPtr doc(raw);
    if (err || !raw) return failCode("list: " + container, err ? err : ERR_XML_PARSE);
    std::printf("Container: %s %s\n", text(doc->szFormat).c_str(), text(doc->szFormatVer).c_str());
    std::printf("Data files: %d\n", doc->nDataFiles);
    for (int i = 0; i < doc->nDataFiles; i++) {
        DataFile* df = doc->pDataFiles[i];
        std::printf("  %s: file %s, size %ld, MIME type %s, content type %s\n", text(df->szId).c_str(),
                    quoted(df->szFileName).c_str(), df->nSize, text(df->szMimeType).c_str(),
                    text(df->szContentType).c_str());
    }
    std::printf("Signatures: %d\n", doc->nSignatures);
    for (int i = 0; i < doc->nSignatures; i++) {
        SignatureInfo* sig = doc->pSignatures[i];
        std::printf("  %s: signer %s, signed at %s\n", text(sig->szId).c_str(), quoted(signerName(sig).c_str()).c_str(),
                    text(sig->szTimeStamp).c_str());
        const std::string claimed = roles(sig, 0), certified = roles(sig, 1), where = place(sig);
        if (!claimed.empty()) std::printf("    claimed roles: %s\n", claimed.c_str());
        if (!certified.empty()) std::printf("    certified roles: %s\n", certified.c_str());
        if (!where.empty()) std::printf("    production place: %s\n", where.c_str());
        if (!sig->pNotary) {
            std::printf("    confirmation: none\n");
            continue;
        }
        std::printf("    confirmation: %s, produced at %s, responder %s\n", text(sig->pNotary->szId).c_str(),
                    text(sig->pNotary->timeProduced).c_str(), responder(sig->pNotary).c_str());
    }
    return 0;
}

// Bytes this process has read so far (Linux), or -1.
long long bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

int runExtract(const std::vector<std::string>& args) {
    std::string container, id, out;
    bool keep = false;
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "-o" || args[i] == "--output") {
            if (i + 1 >= args.size()) return fail("extract: " + args[i] + " needs a file name");
            out = args[++i];
        } else if (args[i].rfind("--output=", 0) == 0) {
            out = args[i].substr(9);
        } else if (args[i] == "--keep-base64") {
            keep = true;
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail("extract: unknown option " + args[i]);
        } else {
            words.push_back(args[i]);
        }
    }
    if (words.size() != 2 || out.empty())
        return fail("extract: usage: tessark extract CONTAINER DF-ID -o FILE [--keep-base64]");
    container = words[0];
    id = words[1];
    struct stat st {};
    if (stat(container.c_str(), &st) != 0) return fail("extract: cannot read " + container);

    // A large container shows its progress on a terminal: the share of the
    // container read so far.
    const bool progress = isatty(STDERR_FILENO) && st.st_size >= 16L * 1024 * 1024;
    std::atomic<bool> done{false};
    int err = 0;
    const long long start = bytesRead();
    std::thread worker([&] {
        err = tsrkExtractDataFile(nullptr, container.c_str(), out.c_str(), id.c_str(), keep ? "NO-CHANGE" : "UTF-8");
        done = true;
    });
    bool shown = false;
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!progress || done || start < 0) continue;
        long long now = bytesRead();
        if (now < 0) continue;
        double share = static_cast<double>(now - start) / static_cast<double>(st.st_size);
        if (share > 1) share = 1;
        std::fprintf(stderr, "\rtessark: extracting %s: %3.0f%% of %.1f MiB read", id.c_str(), share * 100,
                     static_cast<double>(st.st_size) / (1024.0 * 1024.0));
        std::fflush(stderr);
        shown = true;
    }
    worker.join();
    if (shown) std::fprintf(stderr, "\n");
    if (err == ERR_BAD_DATAFILE_INDEX) return fail("extract: " + container + " has no data file " + id);
    if (err) return failCode("extract: " + container, err);
    return 0;
}

}  // namespace

const Command cmdList = {"list", "Show a container: data files, signatures, confirmations",
                         "list CONTAINER [--reader sax|pull]",
                         runList};
const Command cmdExtract = {"extract", "Write one data file of a container to a file",
                            "extract CONTAINER DF-ID -o FILE [--keep-base64]", runExtract};
