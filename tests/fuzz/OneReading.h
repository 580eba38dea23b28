// The one-reading property, shared by the differential test and the fuzz
// target: whenever a container verifies, every extractor delivers for every
// data file exactly the signed content, and all readers agree on which data
// files the container holds. Also genuine signed and confirmed containers
// to start from, made with the test PKI (the confirmation is an OCSP
// response signed here with the test responder's key, bound to the
// signature value like one from a responder).
// Public interface, OpenSSL and libxml2 only: usable without GoogleTest.
#ifndef TESSARK_TESTS_FUZZ_ONE_READING_H
#define TESSARK_TESTS_FUZZ_ONE_READING_H

#include <tessark/tessark.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace onereading {

inline std::string fileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void putFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string sha1(const std::string& s) {
    unsigned char d[20];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(d), 20);
}

inline X509* readCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return c;
}

inline EVP_PKEY* readKey(const std::string& path, const char* pass) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>(pass));
    std::fclose(f);
    return k;
}

// The trust material of the test PKI in `dir`.
struct Trust {
    std::string dir;
    X509* root = nullptr;
    X509* inter = nullptr;
    X509* ocsp = nullptr;
    X509* cas[3] = {nullptr, nullptr, nullptr};
    bool load(const std::string& pkiDir) {
        dir = pkiDir;
        root = readCert(dir + "/rootca.pem");
        inter = readCert(dir + "/interca.pem");
        ocsp = readCert(dir + "/ocsp.pem");
        cas[0] = root;
        cas[1] = inter;
        return root && inter && ocsp;
    }
    ~Trust() {
        X509_free(root);
        X509_free(inter);
        X509_free(ocsp);
    }
};

// Adds a confirmation to sig: an OCSP response about the signer's
// certificate, "good", whose nonce is the SHA-1 of the signature value,
// signed with the test responder's key. 0 on success.
inline int confirm(SignedDoc* doc, SignatureInfo* sig, const Trust& t, const std::string& scratch) {
    X509* signer = tsrkSigInfo_GetSignersCert(sig);
    if (!signer || !sig->pSigValue) return -1;
    const TessarkMemBuf& v = sig->pSigValue->mbufSignatureValue;
    std::string nonce = sha1(std::string(static_cast<const char*>(v.pMem), static_cast<size_t>(v.nLen)));
    EVP_PKEY* key = readKey(t.dir + "/ocsp.key", "test1234");
    OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), signer, t.inter);
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    int rc = -1;
    if (key && bs && id && now && OCSP_basic_add1_status(bs, id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, now, nullptr) &&
        OCSP_basic_add1_nonce(bs, reinterpret_cast<unsigned char*>(&nonce[0]), 20) == 1 &&
        OCSP_basic_sign(bs, t.ocsp, key, EVP_sha1(), nullptr, 0) == 1) {
        OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
        unsigned char* der = nullptr;
        int len = resp ? i2d_OCSP_RESPONSE(resp, &der) : -1;
        if (len > 0) {
            putFile(scratch, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
            NotaryInfo* n = nullptr;
            rc = NotaryInfo_new_file(&n, doc, sig, scratch.c_str(), (t.dir + "/ocsp.pem").c_str());
        }
        OPENSSL_free(der);
        OCSP_RESPONSE_free(resp);
    }
    ASN1_TIME_free(now);
    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(bs);
    EVP_PKEY_free(key);
    return rc;
}

// What a genuine container holds.
struct Plan {
    std::string version;
    struct File {
        std::string name, content;
        const char* type;
    };
    std::vector<File> files;
};

// Writes a signed, confirmed container for plan to out (the data files are
// made under work). 0 on success.
inline int makeGenuine(const Plan& plan, const Trust& t, const std::string& work, const std::string& out) {
    SignedDoc* doc = nullptr;
    if (SignedDoc_new(&doc, plan.version == "1.0" ? "ZT-XML" : "TESSARK-XML", plan.version.c_str())) return -1;
    int rc = 0;
    for (const Plan::File& f : plan.files) {
        const std::string path = work + "/" + f.name;
        putFile(path, f.content);
        DataFile* df = nullptr;
        rc = rc ? rc
                : DataFile_new(&df, doc, nullptr, path.c_str(), f.type, "text/plain",
                               static_cast<long>(f.content.size()), nullptr, 0, "sha1", "UTF-8");
        if (!rc) rc = calculateDataFileSizeAndDigest(doc, df->szId, path.c_str(), 0);
    }
    SignatureInfo* sig = nullptr;
    if (!rc) rc = SignatureInfo_new(&sig, doc, nullptr);
    if (!rc) rc = addAllDocInfos(doc, sig);
    if (!rc)
        rc = calculateSigInfoSignature(doc, sig, 0, (t.dir + "/signer2048.key").c_str(), "test1234",
                                       (t.dir + "/signer2048.pem").c_str());
    if (!rc) rc = confirm(doc, sig, t, work + "/ocsp.der");
    if (!rc) rc = createSignedDoc(doc, nullptr, out.c_str());
    SignedDoc_free(doc);
    clearErrors();
    return rc;
}

// The genuine containers every version starts from: an XML body, a Base64
// body and a detached file (next to the container, by its plain name).
inline std::vector<Plan> genuinePlans() {
    std::vector<Plan> out;
    for (const char* v : {"1.0", "1.1", "1.2", "1.3"}) {
        Plan p;
        p.version = v;
        p.files = {{"doc.xml", "<doc a=\"1\">genuine &amp; true<b/></doc>", CONTENT_EMBEDDED},
                   {"data.bin", "genuine bytes\n", CONTENT_EMBEDDED_BASE64},
                   {"ext.txt", "genuine outside\n", CONTENT_DETATCHED}};
        out.push_back(p);
    }
    return out;
}

// Verifies the container file as a caller that trusts the test PKI does;
// detached files are looked for in `dir` by their plain names. 0 = valid.
inline int verifyFile(const std::string& path, const Trust& t, const std::string& dir, SignedDoc** keep = nullptr) {
    SignedDoc* doc = nullptr;
    int err = tsrkSaxReadSignedDocFromFile(&doc, path.c_str(), 0, 0);
    if (!err && doc && doc->nSignatures == 0) err = -1;
    std::vector<std::string> names, paths;
    for (int i = 0; !err && i < doc->nDataFiles; i++) {
        const DataFile* df = doc->pDataFiles[i];
        if (df->szContentType && std::strcmp(df->szContentType, CONTENT_DETATCHED) == 0 && df->szFileName &&
            !std::strchr(df->szFileName, '/')) {
            names.push_back(df->szFileName);
            paths.push_back(dir + "/" + df->szFileName);
        }
    }
    std::vector<FilePath> fp;
    for (size_t i = 0; i < names.size(); i++) fp.push_back({&names[i][0], &paths[i][0]});
    if (!err)
        err = verifySigDocCERT(doc, t.inter, const_cast<X509**>(t.cas), nullptr, t.ocsp, path.c_str(), 1, fp.data(),
                               static_cast<int>(fp.size()));
    clearErrors();
    if (keep)
        *keep = doc;
    else if (doc)
        SignedDoc_free(doc);
    return err;
}

// Base64 decoded independently of the library (white space skipped).
inline bool base64Decode(const std::string& text, std::string& out) {
    std::string clean;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') clean += c;
    out.clear();
    if (clean.size() % 4) return false;
    std::vector<unsigned char> buf(clean.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0) return false;
    size_t pad = 0;
    if (!clean.empty() && clean.back() == '=') pad++;
    if (clean.size() > 1 && clean[clean.size() - 2] == '=') pad++;
    out.assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n) - pad);
    return true;
}

// What each extractor delivers for one data file Id.
struct Outputs {
    int fileErr = 0, fileKeepErr = 0, memErr = 0, memKeepErr = 0;
    std::string file, fileKeep, mem, memKeep;
};

inline Outputs extractAll(const std::string& path, const std::string& id, const std::string& scratch) {
    Outputs o;
    std::remove(scratch.c_str());
    o.fileErr = tsrkExtractDataFile(nullptr, path.c_str(), scratch.c_str(), id.c_str(), "UTF-8");
    o.file = o.fileErr ? "" : fileText(scratch);
    std::remove(scratch.c_str());
    o.fileKeepErr = tsrkExtractDataFile(nullptr, path.c_str(), scratch.c_str(), id.c_str(), "NO-CHANGE");
    o.fileKeep = o.fileKeepErr ? "" : fileText(scratch);
    std::remove(scratch.c_str());
    for (int keep = 0; keep < 2; keep++) {
        TessarkMemBuf b = {nullptr, 0};
        int e = tsrkSAXGetDataFile(nullptr, path.c_str(), id.c_str(), &b, keep);
        std::string s = b.pMem ? std::string(static_cast<char*>(b.pMem), static_cast<size_t>(b.nLen)) : "";
        tsrkMemBuf_free(&b);
        (keep ? o.memKeepErr : o.memErr) = e;
        (keep ? o.memKeep : o.mem) = e ? "" : s;
    }
    clearErrors();
    return o;
}

// The start tag of the data file `id` of the container, from a parse of
// its own ("" when there is none).
inline std::string startTagOf(const std::string& path, const std::string& id) {
    xmlDocPtr d = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!d) return "";
    std::string out;
    xmlNodePtr root = xmlDocGetRootElement(d);
    for (xmlNodePtr n = root ? root->children : nullptr; n && out.empty(); n = n->next) {
        if (n->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(n->name), "DataFile") != 0) continue;
        xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>("Id"));
        bool match = v && id == reinterpret_cast<char*>(v);
        xmlFree(v);
        if (!match) continue;
        xmlNodePtr copy = xmlCopyNode(n, 2);
        xmlBufferPtr b = xmlBufferCreate();
        xmlNodeDump(b, d, copy, 0, 0);
        std::string empty(reinterpret_cast<const char*>(xmlBufferContent(b)));
        xmlBufferFree(b);
        xmlFreeNode(copy);
        if (empty.size() > 2 && empty.compare(empty.size() - 2, 2, "/>") == 0)
            out = empty.substr(0, empty.size() - 2) + ">";
    }
    xmlFreeDoc(d);
    return out;
}

inline std::string canonical(const std::string& text) {
    char* c = canonicalizeXML(text.data(), static_cast<int>(text.size()));
    std::string out = c ? c : "";
    std::free(c);
    clearErrors();
    return out;
}

// The digest that the container's first signature records for data file id.
inline std::string signedDigest(SignedDoc* doc, const std::string& id) {
    if (!doc || doc->nSignatures < 1) return "";
    SignatureInfo* s = doc->pSignatures[0];
    for (int i = 0; i < s->nDocs; i++)
        if (s->pDocs[i]->szDocId && id == s->pDocs[i]->szDocId)
            return std::string(reinterpret_cast<char*>(s->pDocs[i]->szDigest), static_cast<size_t>(s->pDocs[i]->nDigestLen));
    return "";
}

// Checks the property on one container file; "" when it holds, else what
// went wrong. `dir` holds the detached files, `scratch` is a file name the
// check may use.
inline std::string check(const std::string& path, const Trust& t, const std::string& dir, const std::string& scratch) {
    SignedDoc* doc = nullptr;
    const int verified = verifyFile(path, t, dir);
    // The data files the reader lists.
    const int readErr = tsrkSaxReadSignedDocFromFile(&doc, path.c_str(), 0, 0);
    clearErrors();
    std::string fail;
    std::vector<std::string> ids;
    for (int i = 0; doc && i < doc->nDataFiles; i++)
        if (doc->pDataFiles[i]->szId) ids.push_back(doc->pDataFiles[i]->szId);
    if (verified == 0 && readErr != 0) fail += "a container that does not read verifies; ";
    // Ids the reader does not list are not extracted (a reader that stops
    // at a fault lists only what came before it; the extractors, which do
    // not read signatures, may go on).
    for (const char* probe : {"D0", "D1", "D2", "D3", "D4"}) {
        if (readErr != 0) break;
        bool listed = false;
        for (const std::string& id : ids) listed = listed || id == probe;
        if (listed) continue;
        Outputs o = extractAll(path, probe, scratch);
        if (!o.fileErr || !o.fileKeepErr || !o.memErr || !o.memKeepErr)
            fail += std::string("an extractor delivers ") + probe + ", which the reader does not list (read " +
                    std::to_string(readErr) + "); ";
    }
    for (int i = 0; !readErr && i < doc->nDataFiles; i++) {
        const DataFile* df = doc->pDataFiles[i];
        const std::string id = df->szId;
        const std::string ct = df->szContentType ? df->szContentType : "";
        Outputs o = extractAll(path, id, scratch);
        if (o.fileErr || o.fileKeepErr || o.memErr || o.memKeepErr) {
            fail += "the reader lists " + id + " but an extractor fails (" + std::to_string(o.fileErr) + " " +
                    std::to_string(o.fileKeepErr) + " " + std::to_string(o.memErr) + " " +
                    std::to_string(o.memKeepErr) + "); ";
            continue;
        }
        if (verified != 0) continue;
        const std::string want = signedDigest(doc, id);
        const bool v10 = std::strcmp(doc->szFormatVer, "1.0") == 0;
        if (ct == CONTENT_EMBEDDED_BASE64) {
            std::string decoded;
            if (o.fileKeep != o.memKeep || !base64Decode(o.memKeep, decoded) || o.file != decoded || o.mem != decoded)
                fail += id + ": the extractors disagree about the Base64 body; ";
            std::string got;
            if (v10) {
                got = sha1(decoded);
            } else {
                std::string start = startTagOf(path, id);
                std::string c = canonical(start + "</DataFile>");
                if (c.size() < 11) {
                    fail += id + ": no start tag; ";
                    continue;
                }
                got = sha1(c.substr(0, c.size() - 11) + o.memKeep + "</DataFile>");
            }
            if (got != want) fail += id + ": the extracted Base64 body is not the signed one; ";
        } else if (ct == CONTENT_EMBEDDED) {
            if (v10) {
                if (o.file != o.mem || o.fileKeep != o.file || o.memKeep != o.file || sha1(o.file) != want)
                    fail += id + ": the extracted XML body is not the signed document; ";
            } else {
                std::string start = startTagOf(path, id);
                for (const std::string* out : {&o.file, &o.fileKeep, &o.mem, &o.memKeep})
                    if (start.empty() || sha1(canonical(start + *out + "</DataFile>")) != want)
                        fail += id + ": an extracted XML body is not the signed element's content; ";
            }
        } else if (!o.file.empty() || !o.fileKeep.empty() || !o.mem.empty() || !o.memKeep.empty()) {
            fail += id + ": an extractor delivers a body for a data file that holds none; ";
        }
    }
    if (doc) SignedDoc_free(doc);
    clearErrors();
    return fail;
}

}  // namespace onereading

#endif
