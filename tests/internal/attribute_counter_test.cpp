// The attribute counter that guards the parser: a start tag with one
// attribute more than TSRK_SAX_MAX_ATTRS is found, one at the limit is not,
// whatever markup comes before it (whose ">" and "=" do not end or count)
// and however the bytes are cut into pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tessark/TessarkSAXParser.h>

#include "read/SaxShared.h"

namespace {

using tessark::sax::AttributeCounter;

std::string tag(long n) {
    std::string s = "<e";
    for (long i = 0; i < n; i++) s += " a" + std::to_string(i) + (i % 2 ? "='v'" : "=\"v\"");
    return s + "/>";
}

// True when the counter lets every piece through.
bool passes(const std::string& text, size_t piece) {
    AttributeCounter c;
    for (size_t at = 0; at < text.size(); at += piece) {
        if (!c.follow(text.data() + at, std::min(piece, text.size() - at))) return false;
    }
    return true;
}

TEST(AttributeCounter, ExactAfterEveryKindOfMarkupInEveryCut) {
    const std::string eqs(2 * TSRK_SAX_MAX_ATTRS, '=');
    const std::vector<std::string> before = {
        "",
        "<?xml version=\"1.0\"?>\n<r a=\"1\" b='2'>",
        "<r><!-- a > b -- > = " + eqs + " - -><!---->",
        "<r><![CDATA[ <x a=b> ]] > ]> " + eqs + " ]]]]>",
        "<r><?pi a=b > c ? > " + eqs + " ?" "?>",
        "<r></r ><x y=\">" + eqs + "\" z='\"'>" + eqs + "</x>",
        "<!DOCTYPE r><r>",
    };
    for (const std::string& b : before) {
        SCOPED_TRACE(b.substr(0, 60));
        for (size_t piece : {1, 2, 3, 7, 64, 4096, 1 << 20}) {
            SCOPED_TRACE(piece);
            EXPECT_TRUE(passes(b + tag(TSRK_SAX_MAX_ATTRS) + "</r>", piece));
            EXPECT_FALSE(passes(b + tag(TSRK_SAX_MAX_ATTRS + 1) + "</r>", piece));
        }
    }
}

TEST(AttributeCounter, CountsPerTagAndStaysRefused) {
    // Many tags at the limit, one after another.
    std::string text = "<r>";
    for (int i = 0; i < 5; i++) text += tag(TSRK_SAX_MAX_ATTRS);
    EXPECT_TRUE(passes(text, 1000));
    AttributeCounter c;
    const std::string over = tag(TSRK_SAX_MAX_ATTRS + 1);
    EXPECT_FALSE(c.follow(over.data(), over.size()));
    EXPECT_FALSE(c.follow("<a/>", 4));
}

}  // namespace
