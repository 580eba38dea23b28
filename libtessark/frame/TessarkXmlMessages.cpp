// libxml2's own messages sent to the debug log while the library works with
// libxml2 (see internal/XmlMessages.h).
#include "internal/XmlMessages.h"

#include <tessark/TessarkDebug.h>

#include <libxml/globals.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tessark {

namespace {

// libxml2 hands a message over in pieces (position, text, the input line
// and a caret line); they are put together here and logged a line at a time.
struct PendingLine {
    char text[512];
    size_t len = 0;
};
thread_local PendingLine t_pending;

void flushPending() {
    PendingLine& p = t_pending;
    if (p.len == 0) return;
    p.text[p.len] = 0;
    p.len = 0;
    tsrkDebug(kXmlMessageLevel, "libxml2", "%s", p.text);
}

void appendPending(const char* s) {
    PendingLine& p = t_pending;
    for (; *s; s++) {
        if (*s == '\n') {
            flushPending();
            continue;
        }
        if (*s == '\r') continue;
        // A line longer than the buffer is logged in parts.
        if (p.len + 1 >= sizeof(p.text)) flushPending();
        p.text[p.len++] = *s;
    }
}

void genericToLog(void*, const char* msg, ...) {
    if (!msg) return;
    char piece[1024];
    va_list args;
    va_start(args, msg);
    std::vsnprintf(piece, sizeof(piece), msg, args);
    va_end(args);
    appendPending(piece);
}

}  // namespace

XmlMessagesToLog::XmlMessagesToLog() noexcept {
    if (xmlGenericError == genericToLog && xmlStructuredError == nullptr) return;
    active_ = true;
    generic_ = xmlGenericError;
    genericCtx_ = xmlGenericErrorContext;
    structured_ = xmlStructuredError;
    structuredCtx_ = xmlStructuredErrorContext;
    xmlSetGenericErrorFunc(nullptr, genericToLog);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

XmlMessagesToLog::~XmlMessagesToLog() {
    if (!active_) return;
    flushPending();
    xmlSetGenericErrorFunc(genericCtx_, generic_);
    xmlSetStructuredErrorFunc(structuredCtx_, structured_);
}

}  // namespace tessark
