// Time conversions: the Timestamp record and the signing-time text.
#include <tessark/TessarkGen.h>  // declares what this file defines
#include <tessark/TessarkLib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal/Errors.h"
#include "internal/TimeText.h"
#include "internal/TimeZone.h"

// ---- Timestamp ----

int Timestamp_new(Timestamp** ppTimestamp, int year, int month, int day, int hour, int minute, int second,
                  int zoneHours) {
    // The out pointer is cleared before anything can fail, so a caller that gets ERR_NULL_PARAM or
    // ERR_BAD_ALLOC never sees a stale record; calloc zeroes the whole record, and the seven
    // values are then stored exactly as given, with no range check.
    TSRK_RETURN_IF_NULL_PARAM(ppTimestamp);
    *ppTimestamp = nullptr;
    Timestamp* pTimestamp = static_cast<Timestamp*>(std::calloc(1, sizeof(Timestamp)));
    TSRK_RETURN_IF_BAD_ALLOC(pTimestamp);
    pTimestamp->year = year;
    pTimestamp->mon = month;
    pTimestamp->day = day;
    pTimestamp->hour = hour;
    pTimestamp->min = minute;
    pTimestamp->sec = second;
    pTimestamp->tz = zoneHours;
    *ppTimestamp = pTimestamp;
    return ERR_OK;
}

// Releases a record from Timestamp_new with free, which does nothing for NULL.
void Timestamp_free(Timestamp* pTimestamp) { std::free(pTimestamp); }

// The parse pattern is picked by timeTextKind of the document, and the result is always ERR_OK
// once the three pointers are present.
int convertStringToTimestamp(const SignedDoc* pSigDoc, const char* szTimestamp, Timestamp* pTimestamp) {
    TSRK_RETURN_IF_NULL_PARAM(szTimestamp);
    TSRK_RETURN_IF_NULL_PARAM(pTimestamp);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    // The day is read four digits wide, which stops at the "T". Fields the
    // text does not give keep their values.
    Timestamp* t = pTimestamp;
    switch (tessark::timeTextKind(pSigDoc)) {
        case tessark::TimeTextKind::DashedUtc:
            std::sscanf(szTimestamp, "%04d-%02d-%04dT%02d:%02d:%02dZ", &t->year, &t->mon, &t->day, &t->hour, &t->min,
                        &t->sec);
            t->tz = 0;
            break;
        case tessark::TimeTextKind::DottedLocal:
            // %3d takes up to three characters of the zone, sign included, so "+02" gives 2 and
            // "-05" gives -5; the ":00" minutes are only matched, so whole hours are all that is
            // kept.
            std::sscanf(szTimestamp, "%04d.%02d.%04dT%02d:%02d:%02d%3d:00", &t->year, &t->mon, &t->day, &t->hour,
                        &t->min, &t->sec, &t->tz);
            break;
        case tessark::TimeTextKind::DottedUtc:
            std::sscanf(szTimestamp, "%04d.%02d.%04dT%02d:%02d:%02dZ", &t->year, &t->mon, &t->day, &t->hour, &t->min,
                        &t->sec);
            t->tz = 0;
            break;
    }
    return ERR_OK;
}

// The buffer is zeroed first, so any bytes past the written text are zero; len must be positive
// before it is used as a size.
int convertTimestampToString(const SignedDoc* pSigDoc, const Timestamp* pTimestamp, char* szTimestamp, int len) {
    TSRK_RETURN_IF_NULL_PARAM(szTimestamp);
    TSRK_RETURN_IF_NULL_PARAM(pTimestamp);
    TSRK_RETURN_IF_NOT(len > 0, ERR_BUF_LEN);
    std::memset(szTimestamp, 0, static_cast<size_t>(len));
    const Timestamp* t = pTimestamp;
    int n = 0;
    switch (tessark::timeTextKind(pSigDoc)) {
        // The day is written two digits wide here, while parsing reads it four wide: a day of 6
        // comes out as "06".
        case tessark::TimeTextKind::DashedUtc:
            n = std::snprintf(szTimestamp, static_cast<size_t>(len), "%04d-%02d-%02dT%02d:%02d:%02dZ", t->year,
                              t->mon, t->day, t->hour, t->min, t->sec);
            break;
        case tessark::TimeTextKind::DottedLocal:
            // %+03d always writes a sign and at least two digits: tz 2 gives "+02:00", -5 gives
            // "-05:00" and 0 gives "+00:00".
            n = std::snprintf(szTimestamp, static_cast<size_t>(len), "%04d.%02d.%02dT%02d:%02d:%02d%+03d:00",
                              t->year, t->mon, t->day, t->hour, t->min, t->sec, t->tz);
            break;
        case tessark::TimeTextKind::DottedUtc:
            n = std::snprintf(szTimestamp, static_cast<size_t>(len), "%04d.%02d.%02dT%02d:%02d:%02dZ", t->year,
                              t->mon, t->day, t->hour, t->min, t->sec);
            break;
    }
    // snprintf returns the length it would have written, so n >= len means the text was cut. The
    // DashedUtc text is 20 characters and needs len of at least 21.
    TSRK_RETURN_IF_NOT(n >= 0 && n < len, ERR_BUF_LEN);
    return ERR_OK;
}

namespace tessark {

// Returns the length of the written text, or 0 on any failure; a NULL buf records
// ERR_NULL_POINTER.
int currentTimeText(const SignedDoc* pSigDoc, char* buf, int len) {
    TSRK_RETURN_VALUE_IF_NOT(buf, ERR_NULL_POINTER, 0);
    time_t now = time(nullptr);
    struct tm parts {};
    Timestamp ts{};
    // Only the DottedLocal kind carries a zone, so only it stores a correction in tz; the other
    // kinds end in "Z" and keep tz at 0.
    if (timeTextKind(pSigDoc) == TimeTextKind::DottedLocal) {
        tsrkLocalTime(&now, &parts, 1);
        // Seconds west of UTC in whole hours: a zone east of UTC is written
        // with a minus sign, as stored containers of this version have it.
        ts.tz = zoneCorrectionHours();
    } else {
        tsrkLocalTime(&now, &parts, 0);
    }
    // struct tm counts years from 1900 and months from 0, so tm_year 100 becomes 2000 and tm_mon 0
    // becomes 1.
    ts.year = parts.tm_year + 1900;
    ts.mon = parts.tm_mon + 1;
    ts.day = parts.tm_mday;
    ts.hour = parts.tm_hour;
    ts.min = parts.tm_min;
    ts.sec = parts.tm_sec;
    // A buffer too short for the text makes convertTimestampToString record ERR_BUF_LEN, and this
    // returns 0 rather than that code.
    if (convertTimestampToString(pSigDoc, &ts, buf, len) != ERR_OK) return 0;
    return static_cast<int>(std::strlen(buf));
}

}  // namespace tessark

// The C-interface name for currentTimeText, with the same result.
int createTimestamp(const SignedDoc* pSigDoc, char* buf, int len) { return tessark::currentTimeText(pSigDoc, buf, len); }
