#ifndef TESSARK_GEN_H
#define TESSARK_GEN_H

#include <tessark/TessarkExport.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* ---- Timestamp: a broken-down container time ---- */

/* Full year, month 1-12, day, hour, minute, second, and the zone offset in
 * whole hours (0 for UTC texts). */
typedef struct Timestamp_st {
    int year;
    int mon;
    int day;
    int hour;
    int min;
    int sec;
    int tz;
} Timestamp;

TESSARK_API int Timestamp_new(Timestamp** ppTimestamp, int year, int month, int day, int hour, int minute, int second, int timezone);
TESSARK_API void Timestamp_free(Timestamp* pTimestamp);
TESSARK_API int convertStringToTimestamp(const SignedDoc* pSigDoc, const char* szTimestamp, Timestamp* pTimestamp);
/* Returns 0, or records and returns 5 when the text does not fit into len
 * bytes (it is then cut, still zero-terminated). */
TESSARK_API int convertTimestampToString(const SignedDoc* pSigDoc, const Timestamp* pTimestamp, char* szTimestamp, int len);
/* Writes the current time as container time text; returns its length, or 0
 * when buf is missing (error 38) or too short (error 5). */
TESSARK_API int createTimestamp(const SignedDoc* pSigDoc, char* buf, int len);

TESSARK_END_DECLS

#endif /* TESSARK_GEN_H */
