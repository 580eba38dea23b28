/*
 * Tests the library's time conversions: decoding ASN.1 UTCTime and GeneralizedTime into fields,
 * turning them into seconds and into container text whose form follows the document's format
 * version, reading that text back, the Timestamp struct and the time zone the library captures.
 * ZoneTest switches the process to POSIX-rule zones through ZoneSwitch, so the results do not
 * depend on the machine's zone, and restores the former zone afterwards. Most tests end by
 * draining the calling thread's error ring, so codes recorded by one test are not seen by the
 * next. Error results are compared as plain numbers.
 */
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/asn1.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using tsrktest::drainErrors;

// 2005-01-02T03:04:05Z and 2005-07-02T03:04:05Z.
const time_t kWinter = 1104635045;
const time_t kSummer = 1120273445;

// Zones given as POSIX rules, so that no zone database is needed.
const char* const kEastNoDst = "EET-2";                           // always UTC+2
// POSIX rule: summer time starts on the last Sunday of March at 03:00 and ends on the last Sunday
// of October at 04:00 local time.
const char* const kEastDst = "EET-2EEST,M3.5.0/3,M10.5.0/4";      // UTC+2, summer UTC+3
// Summer time runs from day 1 at 00:00 to day 365 at 25:00, past the end of the year, so the UTC-5
// standard time named first is never in force.
const char* const kWestAlwaysDst = "XST5XDT,J1/0,J365/25";        // summer time all year: UTC-4

// Puts the process into a zone for one test and captures it into the
// library; the former zone comes back afterwards.
class ZoneTest : public ::testing::Test {
protected:
    // Errors are cleared after the switch, so anything recorded while the zone is captured into
    // the library is not counted by the test.
    void useZone(const char* tz) {
        zone_.use(tz);
        clearErrors();
    }
    void TearDown() override { zone_.restore(); }
    // The offset east of UTC in force now, as the C library sees it.
    static long offsetNow() {
        time_t now = time(nullptr);
        struct tm lt {};
        localtime_r(&now, &lt);
        // tm_gmtoff is a GNU/BSD field of struct tm, in seconds east of UTC, summer time included.
        return lt.tm_gmtoff;
    }

private:
    tsrktest::ZoneSwitch zone_;
};

struct Asn1Deleter {
    void operator()(ASN1_STRING* s) const { ASN1_STRING_free(s); }
};
using Asn1 = std::unique_ptr<ASN1_STRING, Asn1Deleter>;

// An ASN.1 time string holding exactly the given characters (not checked,
// so that malformed values can be made).
Asn1 asn1(int type, const char* text) {
    Asn1 s(ASN1_STRING_type_new(type));
    // The length comes from strlen, so the terminating NUL is not part of the ASN.1 value.
    ASN1_STRING_set(s.get(), text, static_cast<int>(std::strlen(text)));
    return s;
}
Asn1 utc(const char* text) { return asn1(V_ASN1_UTCTIME, text); }
Asn1 gen(const char* text) { return asn1(V_ASN1_GENERALIZEDTIME, text); }

// Version "1.0" gets the format "ZT-XML" and every other version "TESSARK-XML"; every other field
// of the SignedDoc stays zero.
struct Doc {
    SignedDoc d{};
    explicit Doc(const char* version) {
        d.szFormat = const_cast<char*>(std::strcmp(version, "1.0") == 0 ? "ZT-XML" : "TESSARK-XML");
        d.szFormatVer = const_cast<char*>(version);
    }
    // Overloading & makes &v13 yield the inner const SignedDoc*, so a Doc can be passed straight
    // to the library.
    const SignedDoc* operator&() const { return &d; }
};

// ---- ASN.1 decoding ----

TEST(TimeDecode, UtcTime) {
    // y is what decodeUTCTime writes, years since 1900: "49" gives 149 and "50" gives 50. Fields
    // of -1 belong to rows that must fail and are not compared.
    struct Case {
        const char* text;
        int rc, y, M, d, h, m, s;
    } cases[] = {
        {"491231235959Z", 0, 149, 12, 31, 23, 59, 59},
        {"500101000000Z", 0, 50, 1, 1, 0, 0, 0},
        {"050102030405Z", 0, 105, 1, 2, 3, 4, 5},
        {"0501020304Z", 0, 105, 1, 2, 3, 4, 77},  // no seconds: the caller's value stays
        {"0501020304", 0, 105, 1, 2, 3, 4, 77},
        {"05010203045Z", 0, 105, 1, 2, 3, 4, 77},
        {"050102030", 15, -1, -1, -1, -1, -1, -1},
        {"05a1020304Z", 15, -1, -1, -1, -1, -1, -1},
        {"050002030405Z", 15, -1, -1, -1, -1, -1, -1},
        {"051302030405Z", 15, -1, -1, -1, -1, -1, -1},
        {"", 15, -1, -1, -1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        // s starts at 77, so rows whose text has no seconds show that the caller's value survives.
        int y = 0, M = 0, d = 0, h = 0, m = 0, s = 77;
        Asn1 t = utc(c.text);
        EXPECT_EQ(decodeUTCTime(t.get(), &y, &M, &d, &h, &m, &s), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(y, c.y) << c.text;
            EXPECT_EQ(M, c.M) << c.text;
            EXPECT_EQ(d, c.d) << c.text;
            EXPECT_EQ(h, c.h) << c.text;
            EXPECT_EQ(m, c.m) << c.text;
            EXPECT_EQ(s, c.s) << c.text;
            EXPECT_TRUE(drainErrors().empty()) << c.text;
        } else {
            // Every failing row records exactly one code, 15.
            EXPECT_EQ(drainErrors(), std::vector<int>{15}) << c.text;
        }
    }
    // A bad month is still stored.
    int y = 0, M = 0, d = 0, h = 0, m = 0, s = 0;
    // Month 13 fails, yet M and d have already been written, so outputs can change even when the
    // call fails.
    EXPECT_EQ(decodeUTCTime(utc("051302030405Z").get(), &y, &M, &d, &h, &m, &s), 15);
    EXPECT_EQ(M, 13);
    EXPECT_EQ(d, 2);
    drainErrors();
}

// Seconds of 60 are accepted here, while month 13 and texts that are short or hold a non-digit
// give 15.
TEST(TimeDecode, GeneralizedTime) {
    struct Case {
        const char* text;
        int rc, y, M, d, h, m, s;
    } cases[] = {
        {"20050102030405Z", 0, 2005, 1, 2, 3, 4, 5},
        {"19991231235960Z", 0, 1999, 12, 31, 23, 59, 60},
        {"200501020304Z", 0, 2005, 1, 2, 3, 4, 77},
        {"20051302030405Z", 15, 0, 0, 0, 0, 0, 0},
        {"20050102030", 15, 0, 0, 0, 0, 0, 0},
        {"2005010203x4Z", 15, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        int y = 0, M = 0, d = 0, h = 0, m = 0, s = 77;
        EXPECT_EQ(decodeGeneralizedTime(gen(c.text).get(), &y, &M, &d, &h, &m, &s), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(y, c.y);
            EXPECT_EQ(M, c.M);
            EXPECT_EQ(d, c.d);
            EXPECT_EQ(h, c.h);
            EXPECT_EQ(m, c.m);
            EXPECT_EQ(s, c.s);
        }
        // Errors are drained after every row without being checked.
        drainErrors();
    }
}

TEST(TimeDecode, MissingArgumentsAreCheckedInOrder) {
    Asn1 t = utc("050102030405Z");
    int v[6];
    int* p[6] = {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]};
    // A null time value gives 97.
    EXPECT_EQ(decodeUTCTime(nullptr, p[0], p[1], p[2], p[3], p[4], p[5]), 97);
    const char* names[6] = {"((y))", "((M))", "((d))", "((h))", "((m))", "((s))"};
    // Each pass leaves one output pointer null and clears the ring first, so getErrorInfo reports
    // this call, whose assertion text names the null parameter in double parentheses.
    for (int i = 0; i < 6; i++) {
        int* q[6] = {p[0], p[1], p[2], p[3], p[4], p[5]};
        q[i] = nullptr;
        clearErrors();
        EXPECT_EQ(decodeGeneralizedTime(t.get(), q[0], q[1], q[2], q[3], q[4], q[5]), 97);
        ErrorInfo* e = getErrorInfo();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->assertion, names[i]);
    }
    drainErrors();
}

// ---- The exported zone and the C library's own time functions ----

// The library keeps its own zone variables; the C library's localtime and
// mktime, and its own daylight flag, must work as before.
TEST_F(ZoneTest, CLibraryTimeFunctionsStayRight) {
    struct Zone {
        const char* tz;
        int summerHour, winterHour;
        long glibcTimezone;
        int glibcDaylight;
    } zones[] = {
        {kEastNoDst, 5, 5, -7200, 0},
        {kEastDst, 6, 5, -7200, 1},
        {kWestAlwaysDst, 23, 23, 18000, 1},
    };
    // dlsym finds glibc's own daylight flag; on a C library without that symbol it is null and the
    // check below is skipped.
    auto* cDaylight = static_cast<int*>(dlsym(RTLD_DEFAULT, "__daylight"));
    // The library's `daylight` must be a different object, so writing it cannot change the C
    // library's flag.
    EXPECT_NE(cDaylight, &daylight);
    for (const Zone& z : zones) {
        useZone(z.tz);
        // kSummer is 03:04:05Z: 06 local in kEastDst (UTC+3) and 05 for kWinter (UTC+2), but 23 on
        // the previous day for both in the always-summer UTC-4 zone.
        for (time_t instant : {kSummer, kWinter}) {
            struct tm lt {};
            ASSERT_NE(localtime_r(&instant, &lt), nullptr);
            EXPECT_EQ(lt.tm_hour, instant == kSummer ? z.summerHour : z.winterHour) << z.tz;
            if (z.tz == kWestAlwaysDst) {
                EXPECT_EQ(lt.tm_mday, 1) << z.tz;  // still the day before in UTC-4
            }
            // With tm_isdst at -1 mktime decides summer time itself, so it has to give back
            // exactly the instant localtime_r broke down.
            lt.tm_isdst = -1;
            EXPECT_EQ(mktime(&lt), instant) << z.tz;
            struct tm copy = *localtime(&instant);
            EXPECT_EQ(copy.tm_hour, lt.tm_hour) << z.tz;
        }
        // glibc's timezone counts seconds west of standard time: -7200 for UTC+2, and 18000 for
        // the west zone even though its UTC-5 is never in force.
        EXPECT_EQ(::timezone, z.glibcTimezone) << z.tz;
        if (cDaylight) {
            EXPECT_EQ(*cDaylight, z.glibcDaylight) << z.tz;
        }
    }
}

TEST_F(ZoneTest, CallerSeesTheCapturedZone) {
    // The program reads the library's `tzone` and `daylight` and must see
    // what initTessarkLib captured, not the values built into the library.
    struct Zone {
        const char* tz;
        long tzone;
    } zones[] = {{kEastNoDst, -7200}, {kWestAlwaysDst, 14400}};
    for (const Zone& z : zones) {
        useZone(z.tz);
        time_t now = time(nullptr);
        struct tm lt {};
        localtime_r(&now, &lt);
        EXPECT_EQ(::tzone, z.tzone) << z.tz;
        // The library's daylight follows whether summer time is in force now, not whether the zone
        // has a summer rule.
        EXPECT_EQ(::daylight, lt.tm_isdst > 0 ? 1 : 0) << z.tz;
    }
}

// ---- ASN.1 time to seconds ----

TEST_F(ZoneTest, Asn1ToSecondsInZoneWithoutSummerTime) {
    useZone(kEastNoDst);
    time_t plain = 0, local = 0;
    ASSERT_EQ(asn1time2time_t(gen("20050102030405Z").get(), &plain), 0);
    ASSERT_EQ(asn1time2time_t_local(gen("20050102030405Z").get(), &local), 0);
    // In UTC+2 the local variant gives the real instant, and the plain variant comes out 7200
    // seconds below it.
    EXPECT_EQ(local, kWinter);
    EXPECT_EQ(local - plain, 7200);
    // UTCTime and GeneralizedTime of one instant agree.
    time_t u = 0, ul = 0;
    ASSERT_EQ(asn1time2time_t(utc("050102030405Z").get(), &u), 0);
    ASSERT_EQ(asn1time2time_t_local(utc("050102030405Z").get(), &ul), 0);
    EXPECT_EQ(u, plain);
    EXPECT_EQ(ul, local);
    // Both ends of the UTCTime century.
    ASSERT_EQ(asn1time2time_t_local(utc("491231235959Z").get(), &ul), 0);
    EXPECT_EQ(ul, static_cast<time_t>(2524607999LL));
    ASSERT_EQ(asn1time2time_t_local(utc("500101000000Z").get(), &ul), 0);
    EXPECT_EQ(ul, static_cast<time_t>(-631152000LL));
    EXPECT_TRUE(drainErrors().empty());
}

TEST_F(ZoneTest, Asn1ToSecondsWithSummerTime) {
    for (const char* tz : {kEastDst, kWestAlwaysDst}) {
        useZone(tz);
        // The offset captured at start-up is the one in force today.
        const long captured = offsetNow();
        for (const char* text : {"20050702030405Z", "20050102030405Z"}) {
            // text[5] is the second digit of the month, '7' only for July.
            const time_t expected = text[5] == '7' ? kSummer : kWinter;
            time_t plain = 0, local = 0;
            ASSERT_EQ(asn1time2time_t_local(gen(text).get(), &local), 0);
            ASSERT_EQ(asn1time2time_t(gen(text).get(), &plain), 0);
            EXPECT_EQ(local, expected) << tz << " " << text;
            EXPECT_EQ(local - plain, captured) << tz << " " << text;
        }
    }
}

TEST_F(ZoneTest, Asn1ToSecondsErrors) {
    useZone(kEastNoDst);
    time_t t = 5;
    EXPECT_EQ(asn1time2time_t(utc("05a1020304Z").get(), &t), 15);
    // A failed conversion sets the output to 0, here replacing 5.
    EXPECT_EQ(t, 0);
    EXPECT_EQ(asn1time2time_t_local(gen("2005").get(), &t), 15);
    // The text is a valid GeneralizedTime, so the 15 comes from the ASN.1 type alone.
    Asn1 other = asn1(V_ASN1_IA5STRING, "20050102030405Z");
    EXPECT_EQ(asn1time2time_t_local(other.get(), &t), 15);
    EXPECT_EQ(asn1time2time_t(nullptr, &t), 97);
    EXPECT_EQ(asn1time2time_t_local(gen("20050102030405Z").get(), nullptr), 97);
    drainErrors();
}

// ---- ASN.1 time to container text ----

TEST_F(ZoneTest, Asn1ToText) {
    useZone(kEastNoDst);
    Doc v10("1.0"), v11("1.1"), v12("1.2"), v13("1.3");
    struct Case {
        const SignedDoc* doc;
        const char* asn1;
        bool utcTime;
        int year;
        const char* text;
    } cases[] = {
        {&v13, "20050102030405Z", false, 0, "2005-01-02T03:04:05Z"},
        {nullptr, "20050102030405Z", false, 0, "2005-01-02T03:04:05Z"},
        {&v12, "20050102030405Z", false, 0, "2005.01.02T03:04:05Z"},
        {&v11, "20050102030405Z", false, 0, "2005.01.02T03:04:05Z"},
        {&v10, "20050102030405Z", false, 0, "2005.01.02T05:04:05+02:00"},
        {&v13, "050102030405Z", true, 1900, "2005-01-02T03:04:05Z"},
        {&v12, "491231235959Z", true, 1900, "2049.12.31T23:59:59Z"},
        {&v10, "491231235959Z", true, 1900, "2050.01.01T01:59:59+02:00"},
    };
    for (const Case& c : cases) {
        char buf[64];
        Asn1 t = c.utcTime ? utc(c.asn1) : gen(c.asn1);
        ASSERT_EQ(asn1time2strYear(c.doc, t.get(), buf, c.year, sizeof(buf)), 0) << c.text;
        EXPECT_STREQ(buf, c.text);
        // asn1time2str, which takes no year, must give the same text for the GeneralizedTime rows.
        if (c.year == 0) {
            char buf2[64];
            ASSERT_EQ(asn1time2str(c.doc, t.get(), buf2, sizeof(buf2)), 0);
            EXPECT_STREQ(buf2, c.text);
        }
    }
    EXPECT_TRUE(drainErrors().empty());
}

TEST_F(ZoneTest, Asn1ToLocalTextShowsTheOffsetOfTheInstant) {
    useZone(kEastDst);
    Doc v10("1.0");
    char buf[64];
    // Version 1.0 text takes the offset of the instant itself, +03:00 in July and +02:00 in
    // January, unlike the single captured offset used for seconds.
    ASSERT_EQ(asn1time2str(&v10, gen("20050702030405Z").get(), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "2005.07.02T06:04:05+03:00");
    ASSERT_EQ(asn1time2str(&v10, gen("20050102030405Z").get(), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "2005.01.02T05:04:05+02:00");
    useZone(kWestAlwaysDst);
    ASSERT_EQ(asn1time2str(&v10, gen("20050102030405Z").get(), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "2005.01.01T23:04:05-04:00");
}

TEST_F(ZoneTest, Asn1ToTextErrors) {
    useZone(kEastNoDst);
    Doc v10("1.0"), v13("1.3");
    char buf[64];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(asn1time2str(&v10, gen("20051302030405Z").get(), buf, sizeof(buf)), 15);
    EXPECT_EQ(buf[0], 0);  // nothing written for a local text
    EXPECT_EQ(asn1time2str(&v13, gen("20051302030405Z").get(), buf, sizeof(buf)), 15);
    auto codes = drainErrors();
    EXPECT_FALSE(codes.empty());
    // The number of codes recorded is not fixed, but every one must be 15.
    for (int c : codes) EXPECT_EQ(c, 15);
    EXPECT_EQ(asn1time2str(&v13, nullptr, buf, sizeof(buf)), 97);
    EXPECT_EQ(asn1time2str(&v13, gen("20050102030405Z").get(), nullptr, 10), 97);
    drainErrors();

    // A short buffer is cut, never overrun.
    for (const SignedDoc* doc : {&v10, &v13}) {
        // Ten bytes are offered, followed by eight 'G' guard bytes; the text is cut to 9
        // characters plus NUL, 5 is returned with one code 5, and no guard byte may change.
        std::vector<char> small(10 + 8, 'G');
        EXPECT_EQ(asn1time2str(doc, gen("20050102030405Z").get(), small.data(), 10), 5);
        EXPECT_EQ(std::strlen(small.data()), 9u);
        for (size_t i = 10; i < small.size(); i++) EXPECT_EQ(small[i], 'G');
        EXPECT_EQ(drainErrors(), std::vector<int>{5});
    }
}

// ---- Container text to ASN.1 and to seconds ----

std::string asn1Text(const ASN1_STRING* s) {
    // The bytes are taken by length because ASN.1 string data need not end in a NUL.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

TEST_F(ZoneTest, TextToAsn1) {
    Doc v10("1.0"), v12("1.2"), v13("1.3");
    for (const char* tz : {kEastNoDst, kEastDst, kWestAlwaysDst}) {
        useZone(tz);
        struct Case {
            const SignedDoc* doc;
            const char* text;
            const char* asn1;
        } cases[] = {
            {&v13, "2005-07-02T03:04:05Z", "20050702030405Z"},
            {nullptr, "2005-07-02T03:04:05Z", "20050702030405Z"},
            {&v12, "2005.07.02T03:04:05Z", "20050702030405Z"},
            {&v13, "2005.07.02T03:04:05Z", "20050702030405Z"},  // the other separator is read too
            {&v12, "2005-07-02T03:04:05Z", "20050702030405Z"},
            {&v10, "2005.07.02T05:04:05+02:00", "20050702030405Z"},
            {&v10, "2005.01.01T23:04:05-04:00", "20050102030405Z"},
        };
        for (const Case& c : cases) {
            Asn1 t(ASN1_GENERALIZEDTIME_new());
            ASSERT_EQ(str2asn1time(c.doc, c.text, t.get()), 0) << tz << " " << c.text;
            EXPECT_EQ(asn1Text(t.get()), c.asn1) << tz << " " << c.text;
            EXPECT_EQ(ASN1_STRING_type(t.get()), V_ASN1_GENERALIZEDTIME);
        }
    }
    Asn1 t(ASN1_GENERALIZEDTIME_new());
    // A date without a time, and a month of 13, give 15 like text that is no time at all.
    for (const char* bad : {"", "garbage", "2005-13-02T03:04:05Z", "2005-01-02"}) {
        EXPECT_EQ(str2asn1time(&v13, bad, t.get()), 15) << bad;
    }
    EXPECT_EQ(str2asn1time(&v13, nullptr, t.get()), 97);
    EXPECT_EQ(str2asn1time(&v13, "2005-01-02T03:04:05Z", nullptr), 97);
    drainErrors();
}

TEST_F(ZoneTest, TextToSeconds) {
    Doc v11("1.1"), v12("1.2"), v13("1.3");
    for (const char* tz : {kEastNoDst, kEastDst, kWestAlwaysDst}) {
        useZone(tz);
        // The results are the true instants in every zone, so text-to-seconds does not shift by
        // the captured offset the way asn1time2time_t does.
        EXPECT_EQ(convertStringToTimeT(&v13, "2005-07-02T03:04:05Z"), kSummer) << tz;
        EXPECT_EQ(convertStringToTimeT(nullptr, "2005-01-02T03:04:05Z"), kWinter) << tz;
        EXPECT_EQ(convertStringToTimeT(&v12, "2005.07.02T03:04:05Z"), kSummer) << tz;
        EXPECT_EQ(convertStringToTimeT(&v11, "2005.01.02T03:04:05Z"), kWinter) << tz;
        EXPECT_TRUE(drainErrors().empty());
        // Unreadable text gives 0, the same as the epoch, and only the error ring tells them
        // apart.
        EXPECT_EQ(convertStringToTimeT(&v13, "not a time"), 0);
        EXPECT_EQ(drainErrors(), std::vector<int>{15});
    }
    EXPECT_EQ(convertStringToTimeT(&v13, nullptr), 0);
    EXPECT_EQ(drainErrors(), std::vector<int>{97});
}

// The text of a certificate time read back gives the instant again, in
// every zone and in every UTC form.
TEST_F(ZoneTest, RoundTripThroughText) {
    Doc v12("1.2"), v13("1.3");
    for (const char* tz : {kEastNoDst, kEastDst, kWestAlwaysDst}) {
        useZone(tz);
        // 20380119031408Z is one second past the largest signed 32-bit count of seconds,
        // 2147483647.
        for (const char* g : {"20050702030405Z", "20050102030405Z", "20380119031408Z", "19991231235959Z"}) {
            time_t instant = 0;
            ASSERT_EQ(asn1time2time_t_local(gen(g).get(), &instant), 0);
            for (const SignedDoc* doc : {&v12, &v13}) {
                char text[64];
                ASSERT_EQ(asn1time2str(doc, gen(g).get(), text, sizeof(text)), 0);
                EXPECT_EQ(convertStringToTimeT(doc, text), instant) << tz << " " << text;
                Asn1 back(ASN1_GENERALIZEDTIME_new());
                ASSERT_EQ(str2asn1time(doc, text, back.get()), 0);
                // Text made for version 1.2 or 1.3 must read back to the same 14-digit
                // GeneralizedTime.
                EXPECT_EQ(asn1Text(back.get()), g);
            }
            char dashed[32];
            // time_t2str writes the dashed UTC form, the same text asn1time2str gives with no
            // document.
            ASSERT_EQ(time_t2str(instant, dashed, sizeof(dashed)), 0);
            char expected[32];
            ASSERT_EQ(asn1time2str(nullptr, gen(g).get(), expected, sizeof(expected)), 0);
            EXPECT_STREQ(dashed, expected);
        }
    }
}

TEST(TimeText, TimeTToText) {
    char buf[32];
    ASSERT_EQ(time_t2str(kWinter, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "2005-01-02T03:04:05Z");
    ASSERT_EQ(time_t2str(0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "1970-01-01T00:00:00Z");
    std::vector<char> small(20 + 4, 'G');
    EXPECT_EQ(time_t2str(kWinter, small.data(), 20), 5);  // 20 characters need 21 bytes
    EXPECT_EQ(std::string(small.data()), "2005-01-02T03:04:05");
    EXPECT_EQ(small[20], 'G');
    EXPECT_EQ(time_t2str(kWinter, nullptr, 10), 97);
    drainErrors();
}

// ---- Timestamp ----

TEST(TimeStamp, NewAndFree) {
    Timestamp* ts = nullptr;
    // Timestamp_new allocates the struct and stores every value as given, the zone in hours as the
    // last one; Timestamp_free accepts null.
    ASSERT_EQ(Timestamp_new(&ts, 2005, 1, 2, 3, 4, 5, 2), 0);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->year, 2005);
    EXPECT_EQ(ts->mon, 1);
    EXPECT_EQ(ts->day, 2);
    EXPECT_EQ(ts->hour, 3);
    EXPECT_EQ(ts->min, 4);
    EXPECT_EQ(ts->sec, 5);
    EXPECT_EQ(ts->tz, 2);
    Timestamp_free(ts);
    Timestamp_free(nullptr);
    EXPECT_EQ(Timestamp_new(nullptr, 2005, 1, 2, 3, 4, 5, 0), 97);
    drainErrors();
}

TEST(TimeStamp, TextOfEveryVersion) {
    Doc v10("1.0"), v11("1.1"), v12("1.2"), v13("1.3");
    struct Case {
        const SignedDoc* doc;
        // Timestamp is filled in the order year, mon, day, hour, min, sec, tz; only version 1.0
        // text carries tz, and the other forms read it back as 0.
        Timestamp ts;
        const char* text;
    } cases[] = {
        {&v10, {2005, 1, 2, 3, 4, 5, 2}, "2005.01.02T03:04:05+02:00"},
        {&v10, {2005, 1, 2, 3, 4, 5, -2}, "2005.01.02T03:04:05-02:00"},
        {&v10, {2005, 12, 31, 23, 59, 59, 0}, "2005.12.31T23:59:59+00:00"},
        {&v11, {2005, 1, 2, 3, 4, 5, 0}, "2005.01.02T03:04:05Z"},
        {&v12, {2005, 1, 2, 3, 4, 5, 0}, "2005.01.02T03:04:05Z"},
        {&v13, {2005, 1, 2, 3, 4, 5, 0}, "2005-01-02T03:04:05Z"},
    };
    for (const Case& c : cases) {
        char buf[64];
        ASSERT_EQ(convertTimestampToString(c.doc, &c.ts, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, c.text);
        // Every field starts at a sentinel, so each one must be written by the parse.
        Timestamp back{-1, -1, -1, -1, -1, -1, 99};
        ASSERT_EQ(convertStringToTimestamp(c.doc, c.text, &back), 0);
        EXPECT_EQ(back.year, c.ts.year) << c.text;
        EXPECT_EQ(back.mon, c.ts.mon) << c.text;
        EXPECT_EQ(back.day, c.ts.day) << c.text;
        EXPECT_EQ(back.hour, c.ts.hour) << c.text;
        EXPECT_EQ(back.min, c.ts.min) << c.text;
        EXPECT_EQ(back.sec, c.ts.sec) << c.text;
        EXPECT_EQ(back.tz, c.ts.tz) << c.text;
    }
    Timestamp ts{2005, 1, 2, 3, 4, 5, 2};
    char buf[64];
    // Without a document the dashed Z form is written and tz 2 is dropped.
    ASSERT_EQ(convertTimestampToString(nullptr, &ts, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "2005-01-02T03:04:05Z");
    EXPECT_TRUE(drainErrors().empty());
}

TEST(TimeStamp, UnmatchedTextLeavesFieldsAndErrors) {
    Doc v13("1.3");
    Timestamp ts{1, 2, 3, 4, 5, 6, 7};
    // Version 1.3 reading dotted text still returns 0, but only the year is read, mon keeps 2 and
    // tz becomes 0, so success does not mean every field was filled.
    EXPECT_EQ(convertStringToTimestamp(&v13, "2005.01.02T03:04:05Z", &ts), 0);
    EXPECT_EQ(ts.year, 2005);
    EXPECT_EQ(ts.mon, 2);  // not read
    EXPECT_EQ(ts.tz, 0);

    clearErrors();
    // Arguments are checked in the order text, timestamp, document; unlike
    // convertTimestampToString, this direction refuses a null document.
    EXPECT_EQ(convertStringToTimestamp(nullptr, nullptr, nullptr), 97);
    EXPECT_STREQ(getErrorInfo()->assertion, "((szTimestamp))");
    clearErrors();
    EXPECT_EQ(convertStringToTimestamp(nullptr, "x", nullptr), 97);
    EXPECT_STREQ(getErrorInfo()->assertion, "((pTimestamp))");
    clearErrors();
    EXPECT_EQ(convertStringToTimestamp(nullptr, "x", &ts), 97);
    EXPECT_STREQ(getErrorInfo()->assertion, "((pSigDoc))");
    clearErrors();

    char buf[8];
    EXPECT_EQ(convertTimestampToString(&v13, nullptr, buf, sizeof(buf)), 97);
    EXPECT_EQ(convertTimestampToString(&v13, &ts, nullptr, 10), 97);
    drainErrors();

    // Twelve bytes cut the text to 11 characters plus NUL; 5 is returned, one code 5 is recorded
    // and the guard byte stays.
    std::vector<char> small(12 + 4, 'G');
    EXPECT_EQ(convertTimestampToString(&v13, &ts, small.data(), 12), 5);
    EXPECT_EQ(std::strlen(small.data()), 11u);
    EXPECT_EQ(small[12], 'G');
    EXPECT_EQ(drainErrors(), std::vector<int>{5});
}

TEST_F(ZoneTest, CreateTimestamp) {
    Doc v10("1.0"), v12("1.2"), v13("1.3");
    useZone(kEastNoDst);
    char buf[100];
    const time_t before = time(nullptr);
    // The result is the length written: 20 characters for the UTC forms.
    ASSERT_EQ(createTimestamp(&v13, buf, sizeof(buf)), 20);
    const time_t after = time(nullptr);
    ASSERT_EQ(std::strlen(buf), 20u);
    EXPECT_EQ(buf[4], '-');
    EXPECT_EQ(buf[19], 'Z');
    // The text read back lies between the clock readings taken around the call, so it holds the
    // current UTC time.
    const time_t t = convertStringToTimeT(&v13, buf);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);

    ASSERT_EQ(createTimestamp(nullptr, buf, sizeof(buf)), 20);
    EXPECT_EQ(buf[4], '-');
    ASSERT_EQ(createTimestamp(&v12, buf, sizeof(buf)), 20);
    EXPECT_EQ(buf[4], '.');
    EXPECT_GE(convertStringToTimeT(&v12, buf), before);

    // Version 1.0 writes local time with the zone in hours west of UTC.
    ASSERT_EQ(createTimestamp(&v10, buf, sizeof(buf)), 25);
    // In EET-2 the offset comes out as -02:00, and reading it back gives tz -2.
    EXPECT_STREQ(buf + 19, "-02:00");
    Timestamp ts{};
    ASSERT_EQ(convertStringToTimestamp(&v10, buf, &ts), 0);
    EXPECT_EQ(ts.tz, -2);
    struct tm lt {};
    time_t now = time(nullptr);
    localtime_r(&now, &lt);
    EXPECT_EQ(ts.year, lt.tm_year + 1900);

    useZone(kWestAlwaysDst);
    ASSERT_EQ(createTimestamp(&v10, buf, sizeof(buf)), 25);
    // In the always-summer UTC-4 zone the offset comes out as +04:00.
    EXPECT_STREQ(buf + 19, "+04:00");

    // Summer time is counted once, whatever the season of the run.
    useZone(kEastDst);
    ASSERT_EQ(createTimestamp(&v10, buf, sizeof(buf)), 25);
    // offsetNow() is 10800 when the test runs in summer, giving -03:00, and 7200 otherwise, giving
    // -02:00.
    const std::string expectedZone = offsetNow() == 10800 ? "-03:00" : "-02:00";
    EXPECT_EQ(std::string(buf + 19), expectedZone);
    EXPECT_TRUE(drainErrors().empty());
}

TEST(TimeStamp, CreateTimestampErrors) {
    Doc v13("1.3");
    // A null buffer returns 0 rather than a code and records code 38.
    EXPECT_EQ(createTimestamp(&v13, nullptr, 50), 0);
    EXPECT_EQ(drainErrors(), std::vector<int>{38});
    std::vector<char> small(20 + 4, 'G');
    // Twenty bytes cannot hold 20 characters and a NUL: 0 is returned, code 5 is recorded and byte
    // 20 is left alone.
    EXPECT_EQ(createTimestamp(&v13, small.data(), 20), 0);
    EXPECT_EQ(small[20], 'G');
    EXPECT_EQ(drainErrors(), std::vector<int>{5});
}

}  // namespace
