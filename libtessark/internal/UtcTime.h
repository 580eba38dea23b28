// UTC conversions between broken-down fields and seconds since 1970.
#ifndef TESSARK_INTERNAL_UTCTIME_H
#define TESSARK_INTERNAL_UTCTIME_H

#include <ctime>

namespace tessark {

// Seconds since 1970 of UTC fields, as timegm gives them: a month outside
// 0-11 carries into the year, days, hours, minutes and seconds count on
// from the first of the month. The fields are not changed.
time_t utcSeconds(const struct tm& t);

// The UTC fields of an instant, as gmtime_r gives them (week day, year day,
// no daylight saving, zone "GMT").
void utcFields(time_t t, struct tm& out);

}  // namespace tessark

#endif  // TESSARK_INTERNAL_UTCTIME_H
