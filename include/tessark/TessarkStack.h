#ifndef TESSARK_STACK_H
#define TESSARK_STACK_H

/* The chain of open XML elements of a document being read: a singly linked
 * list whose head entry belongs to the caller (zero-filled: an empty stack)
 * and whose further entries are allocated on push and released on pop. The
 * last entry is the element read now.
 *
 * The stack holds at most TSRK_STACK_MAX_DEPTH entries; a push beyond that
 * is error 16. Attributes are matched by their whole names. */

#include <libxml/xmlreader.h>
#include <tessark/TessarkExport.h>

TESSARK_BEGIN_DECLS

/* Deepest nesting of elements a reader follows. */
#define TSRK_STACK_MAX_DEPTH 256

/* One open element. Strings are libxml2 strings owned by the entry. */
typedef struct ElementEntry_st {
    xmlChar* tag;     /* local name (without prefix) */
    xmlChar* prefix;  /* namespace prefix, or NULL */
    xmlChar* nsUri;   /* namespace URI, or NULL */
    xmlChar* id;      /* value of the Id attribute, or NULL */
    xmlChar* uri;     /* value of the URI attribute, or NULL */
    xmlChar* content; /* value of the ContentType attribute, or NULL */
    struct ElementEntry_st* pNext; /* the element nested in this one */
} ElementEntry;

/* The last entry of the list that starts at pStack. */
TESSARK_API ElementEntry* tsrkStackFindEnd(ElementEntry* pStack);
/* Pushes the element on which the reader stands; its namespace URI is the
 * one the reader resolves. */
TESSARK_API int tsrkStackPushElement(ElementEntry* pStack, xmlTextReaderPtr reader, ElementEntry** pLastElem);
/* Pushes an element given by a SAX start-element callback (qualified name
 * and name/value pairs). Its namespace URI is the one the element itself
 * declares for its own prefix ("xmlns" or "xmlns:PREFIX"). */
TESSARK_API int tsrkStackPushElementSAX(ElementEntry* pStack, const xmlChar* tagName, const xmlChar** atts,
                                        ElementEntry** pLastElem);
/* Removes the last entry (the head's element stays); with bCleanup every
 * entry and the head's strings. pLastElem, when given, receives the entry
 * that is last afterwards (NULL for an empty stack). */
TESSARK_API int tsrkStackPopElement(ElementEntry* pStack, int bCleanup, ElementEntry** pLastElem);
TESSARK_API const xmlChar* tsrkStackCurrentTag(ElementEntry* pStack);
TESSARK_API const xmlChar* tsrkStackCurrentNsPrefix(ElementEntry* pStack);
TESSARK_API const xmlChar* tsrkStackCurrentNsUri(ElementEntry* pStack);
/* The outermost open element (from the head up to, not including,
 * pCurrElem; NULL: the whole stack) whose local name is parentsName. */
TESSARK_API int tsrkStackHasParentWithName(ElementEntry* pStack, const xmlChar* parentsName, ElementEntry* pCurrElem);
TESSARK_API ElementEntry* tsrkStackGetParentWithName(ElementEntry* pStack, const xmlChar* parentsName,
                                                     ElementEntry* pCurrElem);

TESSARK_END_DECLS

#endif /* TESSARK_STACK_H */
