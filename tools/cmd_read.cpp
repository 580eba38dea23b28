// Commands that read containers: list and extract.
#include <tessark/tessark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"

namespace {

// Wraps escaped text in double quotes; the std::string overload goes through the C-string one.
std::string quoted(const char* s) { return "\"" + cli::printable(s) + "\""; }
std::string quoted(const std::string& s) { return quoted(s.c_str()); }

// Falls back to "(no certificate)" when the signature has no signer certificate and to "(no CN)"
// when the common name is empty.
std::string signerName(SignatureInfo* sig) {
    X509* cert = tsrkSigInfo_GetSignersCert(sig);
    if (!cert) return "(no certificate)";
    const std::string cn = cli::commonNameOf(cert);
    return cn.empty() ? "(no CN)" : cn;
}

// Callers pass 0 for claimed roles and 1 for certified ones. A null role becomes an empty string,
// so the list keeps one entry per counted role.
std::vector<std::string> roles(SignatureInfo* sig, int certified) {
    std::vector<std::string> out;
    const int n = getCountOfSignerRoles(sig, certified);
    for (int i = 0; i < n; i++) {
        const char* r = getSignerRole(sig, certified, i);
        out.push_back(r ? r : "");
    }
    return out;
}

// {"a", "b"} gives "a", "b" with each quoted and a comma and space between; an empty vector gives
// "", which makes runList skip the line.
std::string joinQuoted(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) out += (i ? ", " : "") + quoted(v[i]);
    return out;
}

// Null and empty parts are skipped and the rest joined in the order city, state, postal code,
// country. For example, city "X", empty state, null postal code and country "Y" give "X, Y".
std::string place(const SignatureInfo* sig) {
    const SignatureProductionPlace& p = sig->sigProdPlace;
    std::string out;
    for (const char* part : {p.szCity, p.szStateOrProvince, p.szPostalCode, p.szCountryName}) {
        if (!part || !*part) continue;
        if (!out.empty()) out += ", ";
        out += cli::printable(part);
    }
    return out;
}

// A name-type responder id is read as a NUL-terminated string, a key-type id is shown as the hex
// of its bytes, and any other type is "(unknown)".
std::string responderText(const NotaryInfo* n) {
    if (n->nRespIdType == RESPID_NAME_TYPE) return quoted(static_cast<const char*>(n->mbufRespId.pMem));
    if (n->nRespIdType == RESPID_KEY_TYPE) return "key hash " + cli::hexOf(n->mbufRespId.pMem, n->mbufRespId.nLen);
    return "(unknown)";
}

// The JSON form of runList. Times are given both converted with cli::isoTime and as stored, so a
// script can see the container's own representation.
void listJson(const SignedDoc* doc, const cli::Input& input) {
    cli::Json j;
    j.beginObject();
    j.field("container", input.shown()).field("format", doc->szFormat).field("version", doc->szFormatVer);
    j.beginArray("dataFiles");
    for (int i = 0; i < doc->nDataFiles; i++) {
        const DataFile* df = doc->pDataFiles[i];
        j.beginObject()
            .field("id", df->szId)
            .field("fileName", df->szFileName)
            .field("size", df->nSize)
            .field("mimeType", df->szMimeType)
            .field("contentType", df->szContentType)
            .endObject();
    }
    j.endArray();
    j.beginArray("signatures");
    for (int i = 0; i < doc->nSignatures; i++) {
        SignatureInfo* sig = doc->pSignatures[i];
        X509* cert = tsrkSigInfo_GetSignersCert(sig);
        j.beginObject().field("id", sig->szId);
        j.beginObject("signer")
            .fieldOrNull("subject", cli::subjectOf(cert))
            .fieldOrNull("commonName", cli::commonNameOf(cert))
            .fieldOrNull("serial", cli::serialOf(cert))
            .endObject();
        // signingTimeStored keeps the raw text next to the ISO form from cli::isoTime.
        j.fieldOrNull("signingTime", cli::isoTime(doc, sig->szTimeStamp)).field("signingTimeStored", sig->szTimeStamp);
        j.beginArray("claimedRoles");
        for (const std::string& r : roles(sig, 0)) j.value(r);
        j.endArray().beginArray("certifiedRoles");
        for (const std::string& r : roles(sig, 1)) j.value(r);
        j.endArray();
        const SignatureProductionPlace& p = sig->sigProdPlace;
        j.beginObject("productionPlace")
            .field("city", p.szCity)
            .field("stateOrProvince", p.szStateOrProvince)
            .field("postalCode", p.szPostalCode)
            .field("country", p.szCountryName)
            .endObject();
        // A signature without a notary gets "confirmation": null instead of an object, so the key
        // is always present.
        const NotaryInfo* n = sig->pNotary;
        if (!n) {
            j.null("confirmation");
        } else {
            j.beginObject("confirmation")
                .field("id", n->szId)
                .fieldOrNull("producedAt", cli::isoTime(doc, n->timeProduced))
                .field("producedAtStored", n->timeProduced);
            j.responder(n).endObject();
        }
        j.endObject();
    }
    j.endArray().endObject();
    j.print();
}

// cli::readContainer takes the args so the reader options in the option table apply; --json then
// replaces the whole text output.
int runList(const cli::Args& args) {
    cli::Input input("container", args.operand(0));
    cli::DocPtr doc = cli::readContainer(args, input);
    if (args.has("json")) {
        listJson(doc.get(), input);
        return cli::kOk;
    }
    std::printf("Container: %s %s\n", cli::printable(doc->szFormat).c_str(), cli::printable(doc->szFormatVer).c_str());
    std::printf("Data files: %d\n", doc->nDataFiles);
    for (int i = 0; i < doc->nDataFiles; i++) {
        DataFile* df = doc->pDataFiles[i];
        std::printf("  %s: file %s, size %ld, MIME type %s, content type %s\n", cli::printable(df->szId).c_str(),
                    quoted(df->szFileName).c_str(), df->nSize, cli::printable(df->szMimeType).c_str(),
                    cli::printable(df->szContentType).c_str());
    }
    std::printf("Signatures: %d\n", doc->nSignatures);
    for (int i = 0; i < doc->nSignatures; i++) {
        SignatureInfo* sig = doc->pSignatures[i];
        std::printf("  %s: signer %s, signed at %s\n", cli::printable(sig->szId).c_str(), quoted(signerName(sig)).c_str(),
                    cli::shownTime(doc.get(), sig->szTimeStamp).c_str());
        const std::string claimed = joinQuoted(roles(sig, 0)), certified = joinQuoted(roles(sig, 1)),
                          where = place(sig);
        if (!claimed.empty()) std::printf("    claimed roles: %s\n", claimed.c_str());
        if (!certified.empty()) std::printf("    certified roles: %s\n", certified.c_str());
        if (!where.empty()) std::printf("    production place: %s\n", where.c_str());
        // Without a confirmation the rest of this signature's output is skipped.
        if (!sig->pNotary) {
            std::printf("    confirmation: none\n");
            continue;
        }
        std::printf("    confirmation: %s, produced at %s, responder %s\n", cli::printable(sig->pNotary->szId).c_str(),
                    cli::shownTime(doc.get(), sig->pNotary->timeProduced).c_str(), responderText(sig->pNotary).c_str());
    }
    return cli::kOk;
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

int runExtract(const cli::Args& args) {
    cli::Input input("container", args.operand(0));
    const std::string id = args.operand(1);
    const bool keep = args.has("keep-base64");
    cli::requireReadable("container", input.path());
    // Output is told the container is read by this run, and it writes the target beside itself and
    // puts it in place only on commit.
    cli::Output out(args.value("output"), {input.path()});

    // The stat result is not checked. st is zero-initialised, so a failed stat leaves st_size at 0
    // and no progress is shown.
    struct stat st {};
    ::stat(input.path().c_str(), &st);
    // A large container shows its progress on a terminal: the share of the
    // container read so far.
    const bool progress = !args.quiet() && isatty(STDERR_FILENO) && st.st_size >= 16L * 1024 * 1024;
    int err = 0;
    // One reading of the container: the extraction also says whether the
    // data file's contents are in it and how long its body is.
    TessarkExtractInfo info {};
    // Captures by reference, so the same call writes err and info whether it runs inline or on the
    // worker thread.
    auto extract = [&] {
        err = tsrkExtractDataFileChecked(nullptr, input.path().c_str(), out.path().c_str(), id.c_str(),
                                         keep ? "NO-CHANGE" : "UTF-8", &info);
    };
    bool shown = false;
    if (!progress) {
        extract();
    } else {
        // The extraction runs beside a display that wakes every 200 ms and
        // at once when it is done.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        const long long start = bytesRead();
        // The worker sets done and notifies under the mutex. Because wait_for checks done as its
        // predicate, a notify sent before the main thread starts waiting and spurious wakeups are
        // both handled.
        std::thread worker([&] {
            extract();
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> lock(m);
        while (!cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; })) {
            // If the starting count could not be read, progress is never computed and the loop
            // only waits.
            const long long now = start < 0 ? -1 : bytesRead();
            if (now < 0) continue;
            // The share is measured from the count at start. With a 40 MiB container and 10 MiB
            // read since then it is 0.25, shown as " 25% of 40.0 MiB read". It is capped at 1
            // because rchar also counts the process's other reads.
            double share = static_cast<double>(now - start) / static_cast<double>(st.st_size);
            if (share > 1) share = 1;
            std::fprintf(stderr, "\rtessark: extracting %s: %3.0f%% of %.1f MiB read", id.c_str(), share * 100,
                         static_cast<double>(st.st_size) / (1024.0 * 1024.0));
            std::fflush(stderr);
            shown = true;
        }
        // The worker has already set done by the time the loop exits, so join only waits for its
        // thread to end. After join, err and info are visible to this thread.
        lock.unlock();
        worker.join();
    }
    // Ends the carriage-return progress line, but only if one was drawn.
    if (shown) std::fprintf(stderr, "\n");
    const std::string what = "cannot extract data file " + id + " from";
    // The causes are tested from most to least specific. An unknown id such as D9 is a usage error
    // ("has no data file D9"), and a missing body or a size mismatch gets its own message before
    // the generic ones.
    if (err == ERR_BAD_DATAFILE_INDEX && !info.bFound)
        cli::fail(cli::kUsage, "extract: '" + input.shown() + "' has no data file " + id);
    if (err && info.nRefused == TSRK_EXTRACT_NO_BODY)
        cli::fail(cli::kOther, what + " '" + input.shown() + "': its contents are not in the container (content type " +
                                   cli::printable(info.szContentType) + ")");
    // The message compares the number of bytes written from the body with the data file's Size
    // attribute.
    if (err && info.nRefused == TSRK_EXTRACT_SIZE_MISMATCH)
        cli::fail(cli::kOther, what + " '" + input.shown() + "': its body has " + std::to_string(info.nWritten) +
                                   " bytes, its Size says " + std::to_string(info.nSize));
    // Writing the output fails the extraction; any other fault is one of
    // the container.
    if (err == ERR_FILE_WRITE || err == ERR_BAD_ALLOC) cli::failLib(what, input.shown(), err);
    if (err) cli::failLib("cannot read container", input.shown(), err);
    // The target is put in place only when no error was reported.
    out.commit();
    return cli::kOk;
}

}  // namespace

namespace cmd {

const cli::Command list = {
    "list", "Show a container: its data files, signatures and confirmations.", "CONTAINER", 1, 1,
    "Reads CONTAINER ('-' for standard input) and prints its format and version, every data file (Id, file name, "
    "size, MIME type, content type), every signature (Id, signer's common name, signing time, roles, production "
    "place) and its confirmation (Id, production time, responder). Times are shown in ISO 8601 UTC whatever the "
    "container's version stores. Texts from the container are shown with control characters escaped.\n"
    "\n"
    "With --json one JSON document is printed instead (see docs/cli-json.md).",
    {
        cli::kReaderOption,
        cli::kJsonOption,
    },
    {{"list contract.tsrk", "shows what contract.tsrk holds"},
     {"list --json contract.tsrk", "the same as JSON, for scripts"},
     {"list - < contract.tsrk", "reads the container from standard input"}},
    runList};

const cli::Command extract = {
    "extract", "Write the contents of one data file of a container to a file.", "CONTAINER DF-ID", 2, 2,
    "Writes the contents of the data file DF-ID of CONTAINER ('-' for standard input) to the file that -o names "
    "('-' for standard output), decoded from Base64 unless --keep-base64 is given. Only a data file whose contents "
    "are in the container can be extracted: a detached or hash-code data file is refused, and so is a body whose "
    "decoded size differs from the data file's Size. The file is written beside its target and renamed into place "
    "when complete.",
    {
        {"output", 'o', cli::Kind::Value, "FILE", nullptr, "The file to write ('-' for standard output); required."},
        {"keep-base64", 0, cli::Kind::Flag, nullptr, nullptr, "Write a Base64 body as it stands, not decoded."},
    },
    {{"extract contract.tsrk D0 -o contract.pdf", "writes data file D0 to contract.pdf"},
     {"extract contract.tsrk D1 -o - | less", "shows data file D1 on standard output"}},
    [](const cli::Args& args) {
        // The wrapper checks -o before runExtract does any file work.
        if (!args.has("output")) args.usage("give the file to write with -o FILE ('-' for standard output)");
        return runExtract(args);
    }};

}  // namespace cmd
