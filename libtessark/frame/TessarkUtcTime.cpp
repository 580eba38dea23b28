// UTC conversions by calendar arithmetic.
//
// The C library's timegm and gmtime_r take the process-wide lock of the
// time zone state on every call, and verification converts a dozen times
// per signature: threads verifying at once queue on that lock. The
// arithmetic below takes none. Where the C library counts leap seconds in
// UTC (a zone of the "right/" kind), its answers differ from plain
// arithmetic; the library then keeps asking it, so that every result stays
// what the C library would give.
#include "internal/UtcTime.h"

namespace tessark {

namespace {

constexpr long long kSecondsPerDay = 86400;

long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Days from 1970-01-01 to year y, month m (1-12), day 1 of the proleptic
// Gregorian calendar.
long long daysFromCivil(long long y, int m) {
    y -= m <= 2 ? 1 : 0;
    const long long era = floorDiv(y, 400);
    const long long yoe = y - era * 400;                             // 0-399
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;    // 0-365
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;     // 0-146096
    return era * 146097 + doe - 719468;
}

// Year, month (1-12) and day (1-31) of a day counted from 1970-01-01.
void civilFromDays(long long z, long long& y, int& m, int& d) {
    z += 719468;
    const long long era = floorDiv(z, 146097);
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// Whether the C library's UTC is plain arithmetic (no leap seconds), asked
// once: 2020-01-01T00:00:00Z is 1577836800 without them.
bool libraryUtcIsPlain() {
    static const bool plain = [] {
        struct tm t {};
        t.tm_year = 120;
        t.tm_mday = 1;
        const time_t instant = ::timegm(&t);
        struct tm back {};
        return instant == 1577836800 && ::gmtime_r(&instant, &back) && back.tm_year == 120 && back.tm_mon == 0 &&
               back.tm_mday == 1 && back.tm_hour == 0 && back.tm_min == 0 && back.tm_sec == 0;
    }();
    return plain;
}

// Fields far outside any calendar (where the C library reports an
// overflow) are left to it.
bool inArithmeticRange(long long v) { return v >= -100000000LL && v <= 100000000LL; }

}  // namespace

time_t utcSeconds(const struct tm& t) {
    if (!libraryUtcIsPlain() || !inArithmeticRange(t.tm_year) || !inArithmeticRange(t.tm_mon) ||
        !inArithmeticRange(t.tm_mday) || !inArithmeticRange(t.tm_hour) || !inArithmeticRange(t.tm_min) ||
        !inArithmeticRange(t.tm_sec)) {
        struct tm copy = t;
        return ::timegm(&copy);
    }
    const long long months = static_cast<long long>(t.tm_mon);
    const long long year = 1900LL + t.tm_year + floorDiv(months, 12);
    const int month = static_cast<int>(months - floorDiv(months, 12) * 12) + 1;
    const long long days = daysFromCivil(year, month) + (t.tm_mday - 1LL);
    return static_cast<time_t>(days * kSecondsPerDay + t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec);
}

void utcFields(time_t t, struct tm& out) {
    const long long secs = static_cast<long long>(t);
    const long long days = floorDiv(secs, kSecondsPerDay);
    long long year = 0;
    int month = 0, day = 0;
    if (libraryUtcIsPlain() && days > -1000000000LL && days < 1000000000LL) civilFromDays(days, year, month, day);
    if (!libraryUtcIsPlain() || year - 1900 < -1000000 || year - 1900 > 1000000 || month == 0) {
        ::gmtime_r(&t, &out);
        return;
    }
    const long long rest = secs - days * kSecondsPerDay;
    out = {};
    out.tm_year = static_cast<int>(year - 1900);
    out.tm_mon = month - 1;
    out.tm_mday = day;
    out.tm_hour = static_cast<int>(rest / 3600);
    out.tm_min = static_cast<int>(rest / 60 % 60);
    out.tm_sec = static_cast<int>(rest % 60);
    out.tm_wday = static_cast<int>(days + 4 - floorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
    out.tm_yday = static_cast<int>(days - daysFromCivil(year, 1));
    out.tm_isdst = 0;
    out.tm_gmtoff = 0;
    out.tm_zone = "GMT";
}

}  // namespace tessark
