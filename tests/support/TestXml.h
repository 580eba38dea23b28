// XML checks done with libxml2 directly, independent of the library.
#ifndef TESSARK_TESTS_TEST_XML_H
#define TESSARK_TESTS_TEST_XML_H

#include <libxml/parser.h>

#include <string>

namespace tsrktest {

// Whether xml is a well-formed document (nothing loaded from outside).
inline bool wellFormed(const std::string& xml) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "x.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlFreeDoc(doc);
    return doc != nullptr;
}

}  // namespace tsrktest

#endif
