// Generates the large or hostile containers the reading benchmarks measure.
//   bench_make_inputs datafiles N OUT          N data files of 512 bytes each
//   bench_make_inputs attributes N OUT         one data file with N extra attributes
//   bench_make_inputs embedded MIB OUT         one "EMBEDDED" XML data file of MIB MiB
//   bench_make_inputs references N SIGNED OUT  SIGNED with its first Reference repeated
//                                              to N references (URIs #D0 .. #D<N-1>)
//   bench_make_inputs certrefs N SIGNED OUT    SIGNED with its first Cert reference
//                                              repeated N times
// The signed templates are containers written by the tessark program.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char kNs[] = "http://www.tessark.example/Tessark/v1.3.0#";

std::string rootStart() {
    return std::string(kDecl) + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\" xmlns=\"" + kNs + "\">\n";
}

std::string dataFileStart(const std::string& type, long i, long size, const std::string& extra) {
    return "<DataFile ContentType=\"" + type + "\" Filename=\"f" + std::to_string(i) + ".bin\" Id=\"D" +
           std::to_string(i) + "\" MimeType=\"application/octet-stream\" Size=\"" + std::to_string(size) + "\"" +
           extra + " xmlns=\"" + kNs + "\">";
}

// 512 bytes in Base64: 684 characters in lines of 64.
std::string base64Body() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body;
    for (int i = 0; i < 684; i++) {
        body += alphabet[(i * 7) % 64];
        if ((i + 1) % 64 == 0) body += '\n';
    }
    body += "\n";
    return body;
}

bool readFile(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Repeats the element [open .. close] found first in `doc` n times, each copy
// passed through `edit`.
template <class Edit>
bool repeatElement(std::string& doc, const std::string& open, const std::string& close, long n, Edit edit) {
    const size_t at = doc.find(open);
    if (at == std::string::npos) return false;
    const size_t end = doc.find(close, at);
    if (end == std::string::npos) return false;
    const size_t stop = end + close.size() + (doc.compare(end + close.size(), 1, "\n") == 0 ? 1 : 0);
    const std::string element = doc.substr(at, stop - at);
    std::string copies;
    for (long i = 0; i < n; i++) copies += edit(element, i);
    doc.replace(at, stop - at, copies);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s datafiles|attributes|embedded N OUT | references|certrefs N SIGNED OUT\n",
                     argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const long n = std::stol(argv[2]);
    std::string doc;
    const char* out = argv[3];
    if (kind == "datafiles") {
        const std::string body = base64Body();
        doc = rootStart();
        for (long i = 0; i < n; i++) doc += dataFileStart("EMBEDDED_BASE64", i, 512, "") + body + "</DataFile>\n";
        doc += "</SignedDoc>";
    } else if (kind == "attributes") {
        std::string extra;
        for (long i = 0; i < n; i++) extra += " a" + std::to_string(i) + "=\"x\"";
        doc = rootStart() + dataFileStart("EMBEDDED_BASE64", 0, 3, extra) + "YWJj\n</DataFile>\n</SignedDoc>";
    } else if (kind == "embedded") {
        const long bytes = n * 1024 * 1024;
        std::string body;
        for (long i = 0; static_cast<long>(body.size()) < bytes; i++)
            body += "<item n=\"" + std::to_string(i) + "\">text &amp; more text</item>\n";
        // Size is the body's length, as the program's extraction checks.
        doc = rootStart() + dataFileStart("EMBEDDED", 0, static_cast<long>(body.size()), "") + body +
              "</DataFile>\n</SignedDoc>";
    } else if (kind == "references" || kind == "certrefs") {
        if (argc != 5) return 2;
        if (!readFile(argv[3], doc)) {
            std::fprintf(stderr, "cannot read %s\n", argv[3]);
            return 1;
        }
        out = argv[4];
        bool ok;
        if (kind == "references") {
            ok = repeatElement(doc, "<Reference URI=\"#D0\">", "</Reference>", n, [](const std::string& e, long i) {
                std::string c = e;
                c.replace(c.find("#D0"), 3, "#D" + std::to_string(i));
                return c;
            });
        } else {
            ok = repeatElement(doc, "<Cert>", "</Cert>", n, [](const std::string& e, long) { return e; });
        }
        if (!ok) {
            std::fprintf(stderr, "the template has no element to repeat\n");
            return 1;
        }
    } else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }
    std::FILE* f = std::fopen(out, "wb");
    if (!f || std::fwrite(doc.data(), 1, doc.size(), f) != doc.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", out);
        return 1;
    }
    return 0;
}
