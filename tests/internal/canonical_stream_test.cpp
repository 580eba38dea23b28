// The streamed canonical digest of an XML element against the digest of the
// canonical form libxml2 makes from a tree of the whole text: the same bytes
// digested (or the same refusal) for a table of texts that exercise every
// rule of canonical XML, fed whole, byte by byte and in uneven pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tessark/TessarkGen.h>

#include "internal/Sha1.h"
#include "read/CanonicalStream.h"

namespace {

using tessark::sax::CanonicalStream;

// The digest through the tree ("" when libxml2 cannot canonicalize it).
std::string treeDigest(const std::string& text) {
    // libxml2 canonicalizes through a tree. The result is NUL-terminated and allocated with
    // malloc, which is why strlen and std::free are used.
    char* canon = canonicalizeXML(text.data(), static_cast<int>(text.size()));
    if (!canon) return "";
    unsigned char d[20];
    // SHA-1 gives 20 bytes, the same size streamDigest takes from finish.
    EXPECT_TRUE(tessark::sha1Bytes(canon, std::strlen(canon), d));
    std::free(canon);
    return std::string(reinterpret_cast<char*>(d), 20);
}

// The digest through the stream, fed in pieces of `piece` bytes (0: whole).
std::string streamDigest(const std::string& text, size_t piece) {
    CanonicalStream s;
    // The stream must report itself usable before anything is fed.
    EXPECT_TRUE(s.ok());
    const size_t step = piece == 0 ? text.size() : piece;
    // Feed results are ignored here, so finish alone decides. Empty text is never fed and goes
    // straight to finish.
    for (size_t at = 0; at < text.size(); at += step) s.feed(text.data() + at, std::min(step, text.size() - at));
    unsigned char d[20];
    // A refusal becomes "", the value treeDigest gives when libxml2 cannot canonicalize, so
    // refusals compare equal.
    if (!s.finish(d)) return "";
    return std::string(reinterpret_cast<char*>(d), 20);
}

// The start tag of the enclosing data file element. It declares a default namespace, which every
// test body inherits.
const char kDf[] =
    "<DataFile ContentType=\"EMBEDDED\" Filename=\"a.xml\" Id=\"D0\" MimeType=\"text/xml\" Size=\"10\" "
    "xmlns=\"http://www.tessark.example/Tessark/v1.3.0#\">";

struct Case {
    const char* what;
    std::string body;  // inside the data file element
    // Whether libxml2 canonicalizes the text. When false, the stream must refuse it as well, since
    // both sides then read "".
    bool canonicalizes;
};

// Each entry targets one rule: attribute and namespace declaration order, redundant or
// out-of-scope declarations, escapes, character references, line ends, processing instructions,
// comments, CDATA, non-ASCII names, and texts that must fail.
std::vector<Case> cases() {
    return {
        {"plain", "<doc><a>text</a><b/></doc>", true},
        {"attribute order", "<r z=\"1\" a=\"2\" m=\"3\" A=\"4\" aa=\"5\"/>", true},
        {"namespaced attribute order",
         "<r xmlns:b=\"urn:b\" xmlns:a=\"urn:a\" b:c=\"3\" a:c=\"4\" c=\"0\" a:a=\"5\" xmlns:z=\"urn:0\" z:q=\"6\"/>",
         true},
        {"same local name, other URIs", "<r xmlns:a=\"urn:b\" xmlns:b=\"urn:a\" a:x=\"1\" b:x=\"2\" x=\"0\"/>", true},
        {"two prefixes for one URI", "<r xmlns:a=\"urn:a\" xmlns:b=\"urn:a\" a:x=\"1\" b:y=\"2\"/>", true},
        {"the same attribute under two prefixes", "<r xmlns:a=\"urn:a\" xmlns:b=\"urn:a\" a:x=\"1\" b:x=\"2\"/>",
         true},
        {"xml attributes", "<r xml:lang=\"en\" a=\"1\" xmlns:z=\"urn:a\" z:b=\"2\" xml:space=\"preserve\"/>", true},
        {"declarations sorted", "<r xmlns:b=\"urn:b\" xmlns:a=\"urn:a\" xmlns=\"urn:d\" xmlns:B=\"urn:B\"/>", true},
        {"redundant default declarations",
         "<r xmlns=\"urn:x\"><c xmlns=\"urn:x\"><d xmlns=\"\"><e xmlns=\"\"/><f xmlns=\"urn:y\"/></d></c></r>", true},
        {"empty default at the top", "<r xmlns=\"\"><a xmlns=\"\"/></r>", true},
        {"prefix redeclared", "<p:r xmlns:p=\"urn:p\"><p:c xmlns:p=\"urn:p\"/><p:c xmlns:p=\"urn:q\"><p:d/></p:c></p:r>",
         true},
        {"declarations out of scope again",
         "<a xmlns:p=\"urn:1\"><b xmlns:p=\"urn:2\"><c/></b><b><c xmlns:p=\"urn:1\"/></b></a>", true},
        {"default and prefixed", "<a:r xmlns:a=\"urn:a\" xmlns=\"urn:d\"><c xmlns=\"\"/><a:c/><c/></a:r>", true},
        {"xml prefix declared", "<r xmlns:xml=\"http://www.w3.org/XML/1998/namespace\" xml:lang=\"x\"/>", true},
        {"unbound prefixes", "<u:r u:a=\"1\" b=\"2\" v:b=\"0\"><u:c/></u:r>", true},
        {"empty prefixed declaration", "<r xmlns:p=\"\"/>", true},
        {"text escapes", "<r>a &amp; b &lt; c &gt; d &#13; e \" ' &#x9; &#10;</r>", true},
        {"attribute escapes", "<r a=\"&amp;&lt;&quot;&#x9;&#xA;&#xD;&gt;'\" b='\"' c=\"&#38;#38;\"/>", true},
        {"attribute whitespace normalized", "<r a=\"x\ty\nz\r\nw\"/>", true},
        {"character references", "<r a=\"&#65;&#x42;\">&#169;&#x10000;</r>", true},
        {"processing instructions", "<r><?pi data  more?><?empty?><?pi2 a\r\nb?></r>", true},
        {"comments", "<r><!-- c --><a/><!----></r>", true},
        {"CDATA", "<r><![CDATA[<x> & \r\n ]]> \r\n <![CDATA[]]]]><![CDATA[>]]></r>", true},
        {"white space", "\n  <r>\n  <a>  </a>\n\t</r>\n", true},
        {"line ends", "<r>a\r\nb\rc\n</r>", true},
        {"text only", "just text &amp; more", true},
        {"empty", "", true},
        {"non-ASCII names and text", "<r \xc3\xa9=\"1\" z=\"2\" a=\"3\" \xc3\xa0=\"4\">\xc3\xbc\xe2\x82\xac</r>", true},
        {"namespace URI with an ampersand", "<r xmlns:p=\"urn:a&amp;b\" p:x=\"1\"><p:c xmlns:p=\"urn:a&#38;b\"/></r>",
         true},
        {"namespace URIs with quotes and escapes", "<r xmlns:p=\"urn:it's\" xmlns:q=\"urn:a%22b\" p:x=\"1\"/>", true},
        {"namespace URI that is no URI", "<r xmlns:p=\"urn:a&lt;c&quot;\" p:x=\"1\"/>", false},
        {"relative namespace URI", "<r xmlns:a=\"rel/path\"/>", false},
        {"relative default namespace URI", "<r><c xmlns=\"x\"/></r>", false},
        {"not well-formed", "<r><a></r>", false},
        {"undeclared entity", "<r>&unknown;</r>", false},
        {"duplicate attribute", "<r a=\"1\" a=\"2\"/>", false},
    };
}

// Wraps a body in the data file element: the start tag above plus a matching end tag.
std::string element(const std::string& body) { return std::string(kDf) + body + "</DataFile>"; }

TEST(CanonicalStream, DigestsAsTheTreeDoesForEveryCase) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const std::string text = element(c.body);
        const std::string tree = treeDigest(text);
        // First confirms that the table's expectation holds for libxml2.
        EXPECT_EQ(c.canonicalizes, !tree.empty());
        // Piece 0 feeds the whole text at once. Piece 1 splits every markup token, and every
        // multi-byte UTF-8 character, between feeds.
        for (size_t piece : {0, 1, 3, 7, 64}) {
            SCOPED_TRACE("piece " + std::to_string(piece));
            EXPECT_EQ(tree, streamDigest(text, piece));
        }
    }
}

TEST(CanonicalStream, EmptyDataFileElement) {
    for (const std::string& text :
         {std::string(kDf).substr(0, std::strlen(kDf) - 1) + "/>", std::string("<DataFile/>"),
          std::string("<DataFile xmlns=\"\"></DataFile>")}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(treeDigest(text), streamDigest(text, 5));
        // Fed whole, each empty element must still give a digest rather than a refusal.
        EXPECT_NE("", streamDigest(text, 0));
    }
}

// A large body mixing every case, nested, fed in uneven pieces: the stream
// writes to its digest in many steps.
TEST(CanonicalStream, LargeMixedBodyInUnevenPieces) {
    std::string body;
    std::mt19937 rng(7);
    std::vector<Case> all = cases();
    // The body grows until it passes 3 MiB (3u << 20), drawing random cases and skipping those
    // meant to fail.
    while (body.size() < (3u << 20)) {
        const Case& c = all[rng() % all.size()];
        if (!c.canonicalizes) continue;
        // Each wrapper carries its offset in the body as an attribute, plus a prefixed declaration
        // and an escaped attribute, so that namespace scope nests across the mixed cases.
        body += "<wrap n=\"" + std::to_string(body.size()) + "\" xmlns:w=\"urn:w\" w:k=\"&amp;\">" + c.body + "</wrap>\n";
    }
    const std::string text = element("<top>" + body + "</top>");
    const std::string tree = treeDigest(text);
    ASSERT_NE("", tree);
    CanonicalStream s;
    size_t at = 0;
    while (at < text.size()) {
        // Pieces of 1 to 100000 bytes, clamped to what is left.
        const size_t n = std::min<size_t>(1 + rng() % 100000, text.size() - at);
        ASSERT_TRUE(s.feed(text.data() + at, n));
        at += n;
    }
    unsigned char d[20];
    ASSERT_TRUE(s.finish(d));
    EXPECT_EQ(tree, std::string(reinterpret_cast<char*>(d), 20));
}

TEST(CanonicalStream, TruncatedTextFails) {
    const std::string text = element("<r><a>x</a></r>");
    // Dropping the last 3 bytes cuts the closing tag short, so finish must fail.
    EXPECT_EQ("", streamDigest(text.substr(0, text.size() - 3), 0));
    // An element after the data file element is closed must also be refused.
    EXPECT_EQ("", streamDigest(text + "<extra/>", 0));
}

}  // namespace
