// The element stack: pushes from a text reader and from SAX callbacks, pops,
// the depth limit, and the parent searches.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <libxml/xmlreader.h>

#include <string>

namespace {

// Absent fields become "<null>", so each expectation can compare a missing value as an ordinary
// string.
std::string str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : "<null>"; }

class Stack : public ::testing::Test {
protected:
    void SetUp() override {
        clearErrors();
        // A value-initialized head with a null tag is the empty stack; depth() counts it as zero.
        head = ElementEntry{};
    }
    void TearDown() override {
        // Passing 1 also clears the head entry, as the first test shows, so each test's pushes are
        // freed whatever it left on the stack.
        tsrkStackPopElement(&head, 1, nullptr);
        clearErrors();
    }
    // SAX attribute arrays are name/value pairs ended by a null pointer, so the terminator is
    // appended here; with no attributes the array is just {nullptr}.
    int push(const char* name, std::vector<const char*> atts = {}) {
        atts.push_back(nullptr);
        return tsrkStackPushElementSAX(&head, BAD_CAST name, reinterpret_cast<const xmlChar**>(atts.data()), nullptr);
    }
    int depth() {
        int n = 0;
        // Only entries with a tag count, so an empty head gives 0 and a lone pushed root gives 1.
        for (ElementEntry* e = &head; e && e->tag; e = e->pNext) n++;
        return n;
    }
    ElementEntry head{};
};

TEST_F(Stack, PushFillsTheHeadFirstAndPopKeepsTheOutermostElement) {
    // The first push fills the head itself instead of linking a new entry, so pNext stays null.
    ASSERT_EQ(0, push("SignedDoc"));
    EXPECT_EQ(nullptr, head.pNext);
    EXPECT_EQ("SignedDoc", str(tsrkStackCurrentTag(&head)));
    ASSERT_EQ(0, push("DataFile", {"Id", "D0", "ContentType", "EMBEDDED_BASE64"}));
    ASSERT_NE(nullptr, head.pNext);
    EXPECT_EQ("D0", str(head.pNext->id));
    EXPECT_EQ("EMBEDDED_BASE64", str(head.pNext->content));
    ElementEntry* last = nullptr;
    // Popping with 0 removes the innermost entry, and last points at the one now innermost, here
    // the head.
    EXPECT_EQ(0, tsrkStackPopElement(&head, 0, &last));
    EXPECT_EQ(&head, last);
    EXPECT_EQ(0, tsrkStackPopElement(&head, 0, nullptr));
    EXPECT_EQ("SignedDoc", str(head.tag)) << "the head's element stays until a cleanup";
    // Only a pop with 1 empties the head, and then no entry is left to report, so last becomes
    // null.
    EXPECT_EQ(0, tsrkStackPopElement(&head, 1, &last));
    EXPECT_EQ(nullptr, head.tag);
    EXPECT_EQ(nullptr, last);
}

TEST_F(Stack, QualifiedNamesAndWholeAttributeNames) {
    // The prefix "ds" is split off the tag and looked up among the xmlns:<prefix> declarations;
    // xmlns:other is ignored.
    ASSERT_EQ(0, push("ds:Reference", {"xmlns:ds", "urn:ds", "IdRef", "x", "URI", "#D0", "xmlns:other", "urn:o"}));
    EXPECT_EQ("Reference", str(head.tag));
    EXPECT_EQ("ds", str(head.prefix));
    EXPECT_EQ("urn:ds", str(head.nsUri)) << "the declaration of the element's own prefix";
    EXPECT_EQ(nullptr, head.id) << "IdRef is not Id";
    EXPECT_EQ("#D0", str(head.uri));
    // This unprefixed name has no default xmlns, so the declared ds namespace does not apply; of
    // the two Id values the later one is kept.
    ASSERT_EQ(0, push("Reference", {"xmlns:ds", "urn:ds", "Id", "a", "Id", "b"}));
    EXPECT_EQ(nullptr, head.pNext->prefix);
    EXPECT_EQ(nullptr, head.pNext->nsUri) << "an unprefixed name takes only xmlns";
    EXPECT_EQ("b", str(head.pNext->id)) << "a later attribute replaces an earlier one";
}

TEST_F(Stack, ParentSearchFindsTheOutermostAndStopsAtTheGivenEntry) {
    ASSERT_EQ(0, push("Reference", {"URI", "outer"}));
    ASSERT_EQ(0, push("Transforms"));
    ASSERT_EQ(0, push("Reference", {"URI", "inner"}));
    // With the innermost and outermost entries both named Reference, the search returns the outer
    // one.
    ElementEntry* found = tsrkStackGetParentWithName(&head, BAD_CAST "Reference", nullptr);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ("outer", str(found->uri));
    // The given entry is excluded: stopping at the head leaves nothing to search, and stopping at
    // Transforms misses it too.
    EXPECT_EQ(0, tsrkStackHasParentWithName(&head, BAD_CAST "Reference", &head));
    EXPECT_EQ(1, tsrkStackHasParentWithName(&head, BAD_CAST "Transforms", nullptr));
    EXPECT_EQ(0, tsrkStackHasParentWithName(&head, BAD_CAST "Transforms", head.pNext));
    EXPECT_EQ(0, tsrkStackHasParentWithName(&head, BAD_CAST "Ref", nullptr)) << "whole names only";
}

TEST_F(Stack, DepthIsLimited) {
    for (int i = 0; i < TSRK_STACK_MAX_DEPTH; i++) ASSERT_EQ(0, push("e")) << i;
    // One push past the limit fails with a parse error and leaves the depth unchanged.
    EXPECT_EQ(ERR_XML_PARSE, push("e"));
    EXPECT_EQ(TSRK_STACK_MAX_DEPTH, depth());
    EXPECT_EQ(0, tsrkStackPopElement(&head, 0, nullptr));
    EXPECT_EQ(0, push("e")) << "room again after a pop";
}

TEST_F(Stack, NullArguments) {
    EXPECT_EQ(ERR_NULL_PARAM, tsrkStackPushElementSAX(&head, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkStackPushElementSAX(nullptr, BAD_CAST "x", nullptr, nullptr));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkStackPushElement(&head, nullptr, nullptr));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkStackPopElement(nullptr, 1, nullptr));
    EXPECT_EQ(nullptr, tsrkStackCurrentTag(nullptr));
    EXPECT_EQ(nullptr, tsrkStackCurrentNsUri(nullptr));
    EXPECT_EQ(nullptr, tsrkStackCurrentNsPrefix(nullptr));
}

TEST_F(Stack, PushFromATextReaderResolvesTheNamespace) {
    const std::string xml =
        "<a xmlns='urn:a' xmlns:p='urn:p'><p:b Id='i' URI='u' ContentType='c'><c/></p:b></a>";
    // XML_PARSE_NONET keeps the parser from fetching anything over the network.
    xmlTextReaderPtr r = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(nullptr, r);
    std::vector<std::string> seen;
    while (xmlTextReaderRead(r) == 1) {
        // Only start tags are pushed; end tags are never popped here, so the stack grows to three
        // and TearDown frees it.
        if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) continue;
        ElementEntry* e = nullptr;
        ASSERT_EQ(0, tsrkStackPushElement(&head, r, &e));
        seen.push_back(str(e->prefix) + ":" + str(e->tag) + " " + str(e->nsUri) + " " + str(e->id) + " " +
                       str(e->uri) + " " + str(e->content));
    }
    xmlFreeTextReader(r);
    // Element c has no prefix, so it takes the default namespace urn:a declared on a.
    EXPECT_EQ((std::vector<std::string>{"<null>:a urn:a <null> <null> <null>", "p:b urn:p i u c",
                                        "<null>:c urn:a <null> <null> <null>"}),
              seen);
}

}  // namespace
