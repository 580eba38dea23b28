// libxml2 prints some messages of its own (the canonicalizer's, input
// conversion, allocation failures) through the error handlers of the calling
// thread, whose default writes to standard error. Every library function
// that works with libxml2 holds an XmlMessagesToLog while it does: the
// thread's messages then go to the debug log, and the caller's handlers are
// back in place when it returns.
#ifndef TESSARK_INTERNAL_XMLMESSAGES_H
#define TESSARK_INTERNAL_XMLMESSAGES_H

#include <libxml/xmlerror.h>

namespace tessark {

// Debug level of libxml2's own messages.
constexpr int kXmlMessageLevel = 2;

class XmlMessagesToLog {
public:
    // Saves the thread's generic and structured handlers, then sends the
    // generic messages to the debug log and clears the structured handler,
    // so that the parser's errors reach the library's own handler table as
    // they do with libxml2's defaults. Nested holders leave the handlers be.
    XmlMessagesToLog() noexcept;
    // Writes what is left of an unfinished line and puts the saved
    // handlers back.
    ~XmlMessagesToLog();
    XmlMessagesToLog(const XmlMessagesToLog&) = delete;
    XmlMessagesToLog& operator=(const XmlMessagesToLog&) = delete;

private:
    bool active_ = false;
    xmlGenericErrorFunc generic_ = nullptr;
    void* genericCtx_ = nullptr;
    xmlStructuredErrorFunc structured_ = nullptr;
    void* structuredCtx_ = nullptr;
};

}  // namespace tessark

#endif
