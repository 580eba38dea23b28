// The one way the library records errors: every site passes the source file,
// the line and the text of the failed condition to addError.
#ifndef TESSARK_INTERNAL_ERRORS_H
#define TESSARK_INTERNAL_ERRORS_H

#include <tessark/TessarkError.h>

#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif

// Records `code` with the given assertion text.
#define TSRK_RECORD(code, text) addError((code), __FILE_NAME__, __LINE__, (text))
// Records `code` with an empty assertion (a plain error).
#define TSRK_SET_ERROR(code) TSRK_RECORD((code), "")

// A mandatory argument is NULL: record 97 "((name))" and return 97 (or `ret`).
#define TSRK_RETURN_IF_NULL_PARAM(p)                          \
    do {                                                      \
        if (!(p)) {                                           \
            TSRK_RECORD(ERR_NULL_PARAM, "((" #p "))");        \
            return ERR_NULL_PARAM;                            \
        }                                                     \
    } while (0)
#define TSRK_RETURN_VALUE_IF_NULL_PARAM(p, ret)               \
    do {                                                      \
        if (!(p)) {                                           \
            TSRK_RECORD(ERR_NULL_PARAM, "((" #p "))");        \
            return (ret);                                     \
        }                                                     \
    } while (0)
#define TSRK_RETURN_VOID_IF_NULL_PARAM(p)                     \
    do {                                                      \
        if (!(p)) {                                           \
            TSRK_RECORD(ERR_NULL_PARAM, "((" #p "))");        \
            return;                                           \
        }                                                     \
    } while (0)

// An allocation left `p` NULL: record 98 "((p))" and return 98 (or `ret`).
#define TSRK_RETURN_IF_BAD_ALLOC(p)                           \
    do {                                                      \
        if (!(p)) {                                           \
            TSRK_RECORD(ERR_BAD_ALLOC, "((" #p "))");         \
            return ERR_BAD_ALLOC;                             \
        }                                                     \
    } while (0)
#define TSRK_RETURN_VALUE_IF_BAD_ALLOC(p, ret)                \
    do {                                                      \
        if (!(p)) {                                           \
            TSRK_RECORD(ERR_BAD_ALLOC, "((" #p "))");         \
            return (ret);                                     \
        }                                                     \
    } while (0)

// A condition that must hold: record `code` "(cond)" and return `code`
// (or `ret` for operations that do not return an error code).
#define TSRK_RETURN_IF_NOT(cond, code)                        \
    do {                                                      \
        if (!(cond)) {                                        \
            TSRK_RECORD((code), "(" #cond ")");               \
            return (code);                                    \
        }                                                     \
    } while (0)
#define TSRK_RETURN_VALUE_IF_NOT(cond, code, ret)             \
    do {                                                      \
        if (!(cond)) {                                        \
            TSRK_RECORD((code), "(" #cond ")");               \
            return (ret);                                     \
        }                                                     \
    } while (0)
// The same, recording only: for sites that go on or clean up first.
#define TSRK_CHECK(cond, code) ((cond) ? 1 : (TSRK_RECORD((code), "(" #cond ")"), 0))

// Records `code` with the given assertion text and returns it: the one line
// for a failure found at this site ("" for a plain error).
#define TSRK_RETURN_ERROR(code, text)                         \
    do {                                                      \
        const int tsrk_code_ = (code);                        \
        TSRK_RECORD(tsrk_code_, (text));                      \
        return tsrk_code_;                                    \
    } while (0)

// Passes a callee's non-zero code up unchanged (the callee recorded it).
#define TSRK_RETURN_IF_ERR(expr)                              \
    do {                                                      \
        int tsrk_err_ = (expr);                               \
        if (tsrk_err_ != ERR_OK) return tsrk_err_;            \
    } while (0)

// Runs a body that may throw std::bad_alloc; turns that into error 98 so
// that no exception crosses the C interface.
#define TSRK_CATCH_ALLOC(ret)                                 \
    catch (const std::bad_alloc&) {                           \
        TSRK_SET_ERROR(ERR_BAD_ALLOC);                        \
        return (ret);                                         \
    }                                                         \
    catch (...) {                                             \
        TSRK_SET_ERROR(ERR_BAD_ALLOC);                        \
        return (ret);                                         \
    }

namespace tessark {
// Drains OpenSSL's error queue into the debug log at `level`, one line per
// error; returns the last error code taken (0 when none). The library's own
// sites use a tracing level, so that an expected failure (a signature that
// does not verify) does not reach a caller's standard error.
int logOpenSslErrorQueue(int level);
}  // namespace tessark

#endif  // TESSARK_INTERNAL_ERRORS_H
