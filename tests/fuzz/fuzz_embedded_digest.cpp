// Fuzz target with an oracle: the digest every reader gives an "EMBEDDED"
// data file whose body is the input (computed as the body streams) is the
// SHA-1 of the canonical form libxml2 makes from a tree of the element as
// the container holds it, whenever both can be had. Bodies with a carriage
// return are left out: the container's parser hands one inside a CDATA
// section over as it stands, where a tree of the element has a line feed.
#include <tessark/tessark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "0") == 0;
    (void)quiet;
    if (size > (1 << 20)) return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    if (body.find('\r') != std::string::npos) return 0;
    const std::string element =
        "<DataFile ContentType=\"EMBEDDED\" Filename=\"a.xml\" Id=\"D0\" MimeType=\"text/xml\" Size=\"1\" "
        "xmlns=\"http://www.tessark.example/Tessark/v1.3.0#\">" +
        body + "</DataFile>";
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\" "
                             "xmlns=\"http://www.tessark.example/Tessark/v1.3.0#\">" +
                             element + "</SignedDoc>";
    char* canon = canonicalizeXML(element.data(), static_cast<int>(element.size()));
    std::string want;
    if (canon) {
        unsigned char d[20];
        unsigned int n = 0;
        EVP_Digest(canon, std::strlen(canon), d, &n, EVP_sha1(), nullptr);
        want.assign(reinterpret_cast<char*>(d), 20);
        std::free(canon);
    }
    for (int pull = 0; pull < 2; pull++) {
        SignedDoc* doc = nullptr;
        const int err = pull ? tsrkXRdrReadSignedDocFromMemory(text.data(), static_cast<int>(text.size()), &doc, 0)
                             : tsrkSaxReadSignedDocFromMemory(&doc, text.data(), static_cast<int>(text.size()), 0);
        const DataFile* df = !err && doc && doc->nDataFiles == 1 ? doc->pDataFiles[0] : nullptr;
        if (df && !want.empty()) {
            const std::string got = df->mbufDigest.pMem ? std::string(static_cast<char*>(df->mbufDigest.pMem),
                                                                      static_cast<size_t>(df->mbufDigest.nLen))
                                                        : "";
            if (got != want) std::abort();
        }
        if (doc) SignedDoc_free(doc);
        clearErrors();
    }
    return 0;
}
