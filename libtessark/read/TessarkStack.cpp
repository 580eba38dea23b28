// The element stack: the chain of open elements of a document being read,
// filled from a libxml2 text reader or from a SAX start-element callback.
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkStack.h>

#include <cstdlib>
#include <cstring>

#include "internal/Errors.h"

namespace {

// Frees each of the six string fields that is set and nulls all six, so the entry can be filled
// again or freed without stale pointers. The pNext link is left as it is.
void releaseStrings(ElementEntry* e) {
    xmlChar** fields[] = {&e->tag, &e->prefix, &e->nsUri, &e->id, &e->uri, &e->content};
    for (xmlChar** f : fields) {
        if (*f) xmlFree(*f);
        *f = nullptr;
    }
}

// The entry to fill for a push: the head when the stack is empty, else a
// new zero-filled entry linked after the last one (an entry left with a
// null tag by a failed push is filled again). Error 16 beyond the depth
// limit, 98 when no entry can be had.
int entryForPush(ElementEntry* pStack, ElementEntry** ppEntry) {
    // The depth count includes the head. With a head and two linked entries, the loop ends with
    // depth 3 and last on the third entry.
    int depth = 1;
    ElementEntry* last = pStack;
    while (last->pNext) {
        last = last->pNext;
        depth++;
    }
    // This reuse is checked before the depth limit, so an unfilled last entry is handed out even
    // when the list is already at TSRK_STACK_MAX_DEPTH entries.
    if (!last->tag) {
        *ppEntry = last;
        return ERR_OK;
    }
    // A new entry is added only while depth is below the limit, so the list never holds more than
    // TSRK_STACK_MAX_DEPTH entries.
    if (depth >= TSRK_STACK_MAX_DEPTH) {
        TSRK_RECORD(ERR_XML_PARSE, "(element depth within TSRK_STACK_MAX_DEPTH)");
        return ERR_XML_PARSE;
    }
    // calloc zero-fills the entry, so its string fields and pNext start null. releaseStrings and
    // the list walks rely on that.
    ElementEntry* e = static_cast<ElementEntry*>(std::calloc(1, sizeof(ElementEntry)));
    TSRK_RETURN_IF_BAD_ALLOC(e);
    // The entry is linked before the caller fills it. If filling fails, it stays in the list with
    // a null tag and the next push picks it up again.
    last->pNext = e;
    *ppEntry = e;
    return ERR_OK;
}

}  // namespace

// Returns the innermost entry, or null only when pStack is null. The tag of the returned entry is
// null while the stack is empty.
ElementEntry* tsrkStackFindEnd(ElementEntry* pStack) {
    ElementEntry* e = pStack;
    while (e && e->pNext) e = e->pNext;
    return e;
}

// Fills the next entry from the element the reader is on. The entry gets its local name, prefix
// and namespace URI, plus the Id, URI and ContentType attributes. The libxml2 reader calls return
// newly allocated strings, which the entry owns and releaseStrings frees.
int tsrkStackPushElement(ElementEntry* pStack, xmlTextReaderPtr reader, ElementEntry** pLastElem) {
    TSRK_RETURN_IF_NULL_PARAM(reader);
    TSRK_RETURN_IF_NULL_PARAM(pStack);
    ElementEntry* e = nullptr;
    TSRK_RETURN_IF_ERR(entryForPush(pStack, &e));
    releaseStrings(e);
    xmlChar* tag = xmlTextReaderLocalName(reader);
    // The entry was cleared above, so on this failure it keeps a null tag and stays linked for
    // reuse.
    if (!tag) {
        TSRK_RECORD(ERR_BAD_ALLOC, "((xmlTextReaderLocalName))");
        return ERR_BAD_ALLOC;
    }
    e->prefix = xmlTextReaderPrefix(reader);
    e->nsUri = xmlTextReaderNamespaceUri(reader);
    e->id = xmlTextReaderGetAttribute(reader, BAD_CAST "Id");
    e->uri = xmlTextReaderGetAttribute(reader, BAD_CAST "URI");
    e->content = xmlTextReaderGetAttribute(reader, BAD_CAST "ContentType");
    // The tag is stored last, so the entry only counts as filled once every other field is set.
    e->tag = tag;
    if (pLastElem) *pLastElem = e;
    return ERR_OK;
}

// tagName is the qualified name. atts is the flat name/value array of the SAX callback, ended by a
// null name.
int tsrkStackPushElementSAX(ElementEntry* pStack, const xmlChar* tagName, const xmlChar** atts,
                            ElementEntry** pLastElem) {
    tsrkDebug(5, __func__, "tag: %s", tagName ? reinterpret_cast<const char*>(tagName) : "NULL");
    TSRK_RETURN_IF_NULL_PARAM(tagName);
    TSRK_RETURN_IF_NULL_PARAM(pStack);
    ElementEntry* e = nullptr;
    TSRK_RETURN_IF_ERR(entryForPush(pStack, &e));
    releaseStrings(e);
    // "ds:Signature" splits into prefix "ds" (colon - tagName is 2) and tag "Signature". A name
    // without a colon gets a null prefix and a copy of the whole name.
    const xmlChar* colon = xmlStrchr(tagName, ':');
    xmlChar* prefix = colon ? xmlStrndup(tagName, static_cast<int>(colon - tagName)) : nullptr;
    xmlChar* tag = xmlStrdup(colon ? colon + 1 : tagName);
    // Nothing has been stored in the entry yet, so it keeps a null tag for the next push.
    if (!tag || (colon && !prefix)) {
        if (tag) xmlFree(tag);
        if (prefix) xmlFree(prefix);
        TSRK_RECORD(ERR_BAD_ALLOC, "((tag))");
        return ERR_BAD_ALLOC;
    }
    // The declaration of the element's own namespace: "xmlns" for an
    // unprefixed name, "xmlns:PREFIX" for a prefixed one.
    auto declaresOwnNs = [prefix](const xmlChar* name) {
        if (!prefix) return xmlStrEqual(name, BAD_CAST "xmlns") != 0;
        return xmlStrncmp(name, BAD_CAST "xmlns:", 6) == 0 && xmlStrEqual(name + 6, prefix) != 0;
    };
    struct Match {
        const char* name;
        xmlChar** field;
    };
    const Match exact[] = {{"Id", &e->id}, {"URI", &e->uri}, {"ContentType", &e->content}};
    int err = ERR_OK;
    // Pairs are read two at a time. The loop stops at the first null name or after a failed copy,
    // and a pair with a null value is skipped.
    for (int i = 0; atts && atts[i] && !err; i += 2) {
        const xmlChar* value = atts[i + 1];
        if (!value) continue;
        xmlChar** field = nullptr;
        // nsUri is taken only from a declaration on this element's own start tag. A namespace
        // declared on an ancestor leaves it null.
        if (declaresOwnNs(atts[i])) field = &e->nsUri;
        for (const Match& m : exact)
            if (xmlStrEqual(atts[i], BAD_CAST m.name)) field = m.field;
        if (!field) continue;
        // A repeated matching attribute replaces the earlier copy, so the last occurrence wins.
        if (*field) xmlFree(*field);
        *field = xmlStrdup(value);
        if (!*field) err = ERR_BAD_ALLOC;
    }
    // Both are stored even on failure, so the releaseStrings below frees them along with any
    // attribute copies. The entry is left with a null tag.
    e->prefix = prefix;
    e->tag = tag;
    if (err) {
        releaseStrings(e);
        TSRK_RECORD(ERR_BAD_ALLOC, "((xmlStrdup(value)))");
        return ERR_BAD_ALLOC;
    }
    if (pLastElem) *pLastElem = e;
    return ERR_OK;
}

// Without bCleanup, removes the innermost linked entry. With bCleanup, frees every linked entry
// and then clears the head's strings. The head itself is never freed.
int tsrkStackPopElement(ElementEntry* pStack, int bCleanup, ElementEntry** pLastElem) {
    if (pLastElem) *pLastElem = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(pStack);
    do {
        ElementEntry* prev = nullptr;
        ElementEntry* last = pStack;
        while (last->pNext) {
            prev = last;
            last = last->pNext;
        }
        // On a one-entry stack, the loop removes nothing, so a pop without bCleanup leaves the
        // head and its tag as they are.
        if (!prev) break;
        tsrkDebug(5, __func__, "Pop: %s, cleanup: %d", last->tag ? reinterpret_cast<const char*>(last->tag) : "",
                  bCleanup);
        releaseStrings(last);
        std::free(last);
        prev->pNext = nullptr;
    } while (bCleanup);
    if (bCleanup) {
        releaseStrings(pStack);
        pStack->pNext = nullptr;
    }
    // Reports the new innermost entry, or null when it has no tag, as after a cleanup.
    if (pLastElem) {
        ElementEntry* end = tsrkStackFindEnd(pStack);
        *pLastElem = end && end->tag ? end : nullptr;
    }
    return ERR_OK;
}

// These three return fields of the innermost entry, or null for an empty stack or an unfilled
// entry.
const xmlChar* tsrkStackCurrentTag(ElementEntry* pStack) {
    ElementEntry* e = tsrkStackFindEnd(pStack);
    return e ? e->tag : nullptr;
}

const xmlChar* tsrkStackCurrentNsPrefix(ElementEntry* pStack) {
    ElementEntry* e = tsrkStackFindEnd(pStack);
    return e ? e->prefix : nullptr;
}

const xmlChar* tsrkStackCurrentNsUri(ElementEntry* pStack) {
    ElementEntry* e = tsrkStackFindEnd(pStack);
    return e ? e->nsUri : nullptr;
}

// Walks from the head toward pCurrElem, excluding it, and returns the outermost entry whose local
// name equals parentsName. Prefixes are not compared. If pCurrElem is null or not in the list, the
// whole list is searched.
ElementEntry* tsrkStackGetParentWithName(ElementEntry* pStack, const xmlChar* parentsName, ElementEntry* pCurrElem) {
    if (!parentsName) return nullptr;
    for (ElementEntry* e = pStack; e && e != pCurrElem; e = e->pNext) {
        if (e->tag && xmlStrcmp(e->tag, parentsName) == 0) return e;
    }
    return nullptr;
}

int tsrkStackHasParentWithName(ElementEntry* pStack, const xmlChar* parentsName, ElementEntry* pCurrElem) {
    return tsrkStackGetParentWithName(pStack, parentsName, pCurrElem) ? 1 : 0;
}
