// The lock-free UTC conversions against the C library's timegm and
// gmtime_r: the same seconds for fields of every kind (out-of-range months,
// days, hours and seconds included) and the same fields for instants from
// year 0 to 9999 and beyond.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>

#include "internal/UtcTime.h"

namespace {

struct tm fields(int year, int mon, int mday, int hour, int min, int sec) {
    struct tm t {};
    t.tm_year = year;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

void expectSameSeconds(struct tm t) {
    const struct tm before = t;
    struct tm copy = t;
    const time_t expected = ::timegm(&copy);
    EXPECT_EQ(tessark::utcSeconds(t), expected)
        << t.tm_year << "-" << t.tm_mon << "-" << t.tm_mday << " " << t.tm_hour << ":" << t.tm_min << ":" << t.tm_sec;
    EXPECT_EQ(std::memcmp(&t, &before, sizeof(t)), 0);  // the fields are left as they are
}

void expectSameFields(time_t instant) {
    struct tm expected {};
    ASSERT_NE(::gmtime_r(&instant, &expected), nullptr);
    struct tm got {};
    got.tm_isdst = 7;
    tessark::utcFields(instant, got);
    EXPECT_EQ(got.tm_year, expected.tm_year) << instant;
    EXPECT_EQ(got.tm_mon, expected.tm_mon) << instant;
    EXPECT_EQ(got.tm_mday, expected.tm_mday) << instant;
    EXPECT_EQ(got.tm_hour, expected.tm_hour) << instant;
    EXPECT_EQ(got.tm_min, expected.tm_min) << instant;
    EXPECT_EQ(got.tm_sec, expected.tm_sec) << instant;
    EXPECT_EQ(got.tm_wday, expected.tm_wday) << instant;
    EXPECT_EQ(got.tm_yday, expected.tm_yday) << instant;
    EXPECT_EQ(got.tm_isdst, expected.tm_isdst) << instant;
    EXPECT_EQ(got.tm_gmtoff, expected.tm_gmtoff) << instant;
    EXPECT_STREQ(got.tm_zone, expected.tm_zone) << instant;
}

TEST(UtcTime, SecondsOfFieldsAsTheCLibraryGivesThem) {
    const struct tm cases[] = {
        fields(70, 0, 1, 0, 0, 0),          // the epoch
        fields(69, 11, 31, 23, 59, 59),     // one second before it
        fields(-1900, 0, 1, 0, 0, 0),       // year 0
        fields(8099, 11, 31, 23, 59, 60),   // year 9999, a leap second written out
        fields(100, 1, 29, 12, 0, 0),       // 2000-02-29: a leap day of a 400th year
        fields(0, 1, 29, 0, 0, 0),          // 1900-02-29: no such day, carried into March
        fields(105, 12, 1, 0, 0, 0),        // month 12: January of the next year
        fields(105, -1, 1, 0, 0, 0),        // month -1: December of the year before
        fields(105, -25, 1, 0, 0, 0),
        fields(105, 0, 0, 0, 0, 0),         // day 0: the last day of the month before
        fields(105, 0, 400, 30, -61, 3700), // everything carried
        fields(-10000, 0, 1, 0, 0, 0),
    };
    for (const struct tm& t : cases) expectSameSeconds(t);
    std::mt19937 rng(18);
    std::uniform_int_distribution<int> year(-1900, 8099), mon(-30, 40), mday(-40, 70), small(-100, 200);
    for (int i = 0; i < 20000; i++) expectSameSeconds(fields(year(rng), mon(rng), mday(rng), small(rng), small(rng), small(rng)));
}

TEST(UtcTime, FieldsOfInstantsAsTheCLibraryGivesThem) {
    const long long edges[] = {0, -1, 1, 86399, 86400, -86400, -86401, 951782400 /* 2000-02-29 */,
                               -62167219200LL /* year 0 */, 253402300799LL /* 9999-12-31T23:59:59 */,
                               -62167219201LL, 4102444800LL, 67767976233532799LL};
    for (long long e : edges) expectSameFields(static_cast<time_t>(e));
    std::mt19937_64 rng(18);
    std::uniform_int_distribution<long long> any(-62167219200LL * 2, 253402300799LL * 2);
    for (int i = 0; i < 20000; i++) expectSameFields(static_cast<time_t>(any(rng)));
}

}  // namespace
