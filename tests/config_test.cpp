/*
 * Tests the configuration store end to end. They cover parsing key=value files into the global
 * store, the order in which initConfigStore reads the default files, and lookups where private
 * items win. They also cover replacing and deleting private items, writing items back, the private
 * file's name and permissions, and concurrent use. Each test runs in the Config fixture, whose
 * ConfigSandbox supplies the global(), privateFile() and workFile() paths that
 * initConfigStore(nullptr) reads. The items() helper flattens a store into comparable tuples, and
 * drainAssertions() empties the error ring into code and assertion-text pairs. Each test can then
 * check both the store contents and the errors recorded by the same calls.
 */
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using tsrktest::ConfigSandbox;
using tsrktest::drainErrors;
using tsrktest::readFile;
using tsrktest::writeFile;

namespace {

// Plain copy of one ConfigItem's four fields, so whole stores can be compared with EXPECT_EQ and
// printed on failure by the operator<< below. The expected lists use bare numbers: type 1 and 2
// match ITEM_TYPE_GLOBAL and ITEM_TYPE_PRIVATE, and status 1 and 2 match ITEM_STATUS_OK and
// ITEM_STATUS_MODIFIED, as the tests below show by reading and comparing both forms.
struct Item {
    std::string key;
    std::string value;
    int type;
    int status;
    bool operator==(const Item& o) const {
        return key == o.key && value == o.value && type == o.type && status == o.status;
    }
};

// Used by GoogleTest to print Item values when a comparison fails, as {"key", "value", type,
// status}.
std::ostream& operator<<(std::ostream& os, const Item& i) {
    return os << "{\"" << i.key << "\", \"" << i.value << "\", " << i.type << ", " << i.status << "}";
}

// Copies the first nItems pointers of the store in stored order, so the order checked is the order
// in which items were appended or replaced in place; defaults to g_configStore.
std::vector<Item> items(const ConfigurationStore& store = g_configStore) {
    std::vector<Item> out;
    for (int i = 0; i < store.nItems; i++) {
        const ConfigItem* it = store.pItems[i];
        out.push_back({it->szKey, it->szValue, it->nType, it->nStatus});
    }
    return out;
}

// Maps a null result to the marker "<absent>" so that a missing key and an empty value ("") stay
// distinguishable in string comparisons.
std::string lookup(const char* key) {
    const char* v = ConfigItem_lookup(key);
    return v ? v : "<absent>";
}

// The assertions recorded since the ring was last cleared, newest first.
std::vector<std::pair<int, std::string>> drainAssertions() {
    // getErrorInfo yields entries until the ring is empty; the clearErrors call afterwards resets
    // the ring so the next step of a test starts with none.
    std::vector<std::pair<int, std::string>> out;
    while (ErrorInfo* e = getErrorInfo()) out.emplace_back(e->code, e->assertion);
    clearErrors();
    return out;
}

// Clearing in both SetUp and TearDown keeps errors left by one test out of the hasUnreadErrors
// checks of the next; a fresh sandbox is built for each test.
class Config : public ::testing::Test {
protected:
    void SetUp() override { clearErrors(); }
    void TearDown() override { clearErrors(); }
    ConfigSandbox sandbox;
};

TEST_F(Config, FileSyntax) {
    std::string f = sandbox.dir().file("syntax.conf");
    // Both A lines are kept in file order. The "#B" line is dropped as a comment, while " C" keeps
    // its leading space in the key. "D" has no '=' and is dropped, and "E=" gives an empty value.
    writeFile(f, "A=1\nA=2\n#B=3\n C=4\nD\nE=\n");
    ASSERT_EQ(readConfigFile(f.c_str(), ITEM_TYPE_GLOBAL), 0);
    EXPECT_EQ(items(), (std::vector<Item>{{"A", "1", 1, 1}, {"A", "2", 1, 1}, {" C", "4", 1, 1}, {"E", "", 1, 1}}));
    // lookup returns the earlier of the two A items, so with equal keys and equal type the first
    // one read wins.
    EXPECT_EQ(lookup("A"), "1");
    EXPECT_EQ(lookup("B"), "<absent>");
    EXPECT_EQ(lookup("#B"), "<absent>");
    EXPECT_EQ(lookup("D"), "<absent>");
    EXPECT_EQ(lookup("E"), "");
    EXPECT_EQ(hasUnreadErrors(), 0);
}

// Trailing spaces, tabs and CR after the value are cut, but spaces around '=' stay in key and
// value. '#' marks a comment only as the very first byte of a line. The first '=' splits, and
// later ones belong to the value. An empty key is kept, and bytes above 0x7F pass through
// untouched.
TEST_F(Config, LineShapes) {
    struct Case {
        const char* content;
        std::vector<Item> expected;
    } cases[] = {
        {"KEY=value \t\r\n", {{"KEY", "value", 2, 1}}},
        {"K = v\n", {{"K ", " v", 2, 1}}},
        {"a#b=c#d\n", {{"a#b", "c#d", 2, 1}}},
        {"  #x=y\n", {{"  #x", "y", 2, 1}}},
        {"k=a=b==\n", {{"k", "a=b==", 2, 1}}},
        {"=v\n", {{"", "v", 2, 1}}},
        {"A=1\nB=2", {{"A", "1", 2, 1}, {"B", "2", 2, 1}}},  // last line without a newline
        {"A=1\r\nB=2\r\n", {{"A", "1", 2, 1}, {"B", "2", 2, 1}}},
        {"\n\n   \t\r\n#only comments\n", {}},
        {"", {}},
        {"K\xff\x80=\x01\xfe\n", {{"K\xff\x80", "\x01\xfe", 2, 1}}},  // any bytes but zero
    };
    std::string f = sandbox.dir().file("shapes.conf");
    for (const Case& c : cases) {
        // Each case starts from an empty global store so that items() shows only the lines of that
        // case's file.
        cleanupConfigStore(nullptr);
        writeFile(f, c.content);
        EXPECT_EQ(readConfigFile(f.c_str(), ITEM_TYPE_PRIVATE), 0) << c.content;
        EXPECT_EQ(items(), c.expected) << c.content;
    }
    EXPECT_EQ(hasUnreadErrors(), 0);
}

TEST_F(Config, LineLengthLimit) {
    std::string f = sandbox.dir().file("long.conf");
    std::string key = "K=";
    // The fitting line is "K=" followed by TSRK_CONFIG_LINE_MAX - 2 'v's, exactly
    // TSRK_CONFIG_LINE_MAX bytes before its LF or CRLF.
    std::string fits = key + std::string(TSRK_CONFIG_LINE_MAX - key.size(), 'v');
    ASSERT_EQ(fits.size(), static_cast<size_t>(TSRK_CONFIG_LINE_MAX));
    struct Case {
        std::string content;
        int result;
        size_t itemsRead;
    } cases[] = {
        {"A=1\n" + fits + "\nB=2\n", 0, 3},
        {"A=1\n" + fits + "\r\nB=2\n", 0, 3},
        {"A=1\n" + fits, 0, 2},
        {"A=1\n" + fits + "x\nB=2\n", ERR_CONF_LINE, 1},
        {"A=1\n" + fits + "x", ERR_CONF_LINE, 1},
        {"A=1\n" + fits + "xx\r\nB=2\n", ERR_CONF_LINE, 1},
        {"A=1\n" + std::string(100000, 'z') + "=1\nB=2\n", ERR_CONF_LINE, 1},
    };
    // itemsRead counts what is kept. It is 3 when every line fits, and 2 when the fitting line
    // ends the file without a newline. It is 1 when the long line fails, so only A=1 is stored and
    // B=2 after it is never reached. The CRLF cases show that the CR is not counted toward the
    // limit, while one or two extra bytes are.
    for (const Case& c : cases) {
        cleanupConfigStore(nullptr);
        clearErrors();
        writeFile(f, c.content);
        // The content size is printed instead of the content, which can be 100000 bytes long.
        EXPECT_EQ(readConfigFile(f.c_str(), ITEM_TYPE_GLOBAL), c.result) << c.content.size();
        std::vector<Item> got = items();
        ASSERT_EQ(got.size(), c.itemsRead) << c.content.size();
        // The ASSERT above guarantees at least one item; every case starts with A=1, which must
        // survive even when a later line fails.
        EXPECT_EQ(got[0], (Item{"A", "1", 1, 1}));
        if (c.result == 0) {
            EXPECT_EQ(got[1].value.size(), TSRK_CONFIG_LINE_MAX - key.size());
            EXPECT_EQ(hasUnreadErrors(), 0);
        } else {
            // front() is the newest entry, so the last assertion recorded by the failed read is
            // "(!lineTooLong)".
            EXPECT_EQ(drainAssertions().front(), std::make_pair(ERR_CONF_LINE, std::string("(!lineTooLong)")));
        }
    }
}

TEST_F(Config, BinaryJunkIsRejected) {
    std::string f = sandbox.dir().file("junk.conf");
    // The explicit length 15 keeps the embedded zero byte in the std::string. A NUL inside a line
    // is its own error, reported with "(!lineHasNulByte)" after the A line before it was kept.
    writeFile(f, std::string("A=1\nB=x\0y\nC=3\n", 15));
    EXPECT_EQ(readConfigFile(f.c_str(), ITEM_TYPE_GLOBAL), ERR_CONF_LINE);
    EXPECT_EQ(items(), (std::vector<Item>{{"A", "1", 1, 1}}));
    EXPECT_EQ(drainAssertions().front(), std::make_pair(ERR_CONF_LINE, std::string("(!lineHasNulByte)")));

    // Pseudo-random bytes: whatever they hold, reading ends with a code and
    // every item read is a proper string pair.
    std::string junk;
    // A fixed seed and a linear congruential step give the same 20000 bytes on every run; bits 16
    // to 23 of each state become one byte.
    unsigned x = 12345;
    for (int i = 0; i < 20000; i++) {
        x = x * 1103515245u + 12345u;
        junk += static_cast<char>((x >> 16) & 0xff);
    }
    writeFile(f, junk);
    cleanupConfigStore(nullptr);
    // The fixed byte sequence ends in ERR_CONF_LINE. The loop below only checks that any item kept
    // before the bad line fits in one line, key plus value at most TSRK_CONFIG_LINE_MAX.
    EXPECT_EQ(readConfigFile(f.c_str(), ITEM_TYPE_GLOBAL), ERR_CONF_LINE);
    for (const Item& i : items()) EXPECT_LE(i.key.size() + i.value.size(), static_cast<size_t>(TSRK_CONFIG_LINE_MAX));
    clearErrors();

    // Endless devices end after one line.
    for (const char* dev : {"/dev/zero", "/dev/urandom"}) {
        // Neither device ever reaches end of file, so these reads finish only because a NUL byte
        // or an overlong line stops reading with ERR_CONF_LINE.
        cleanupConfigStore(nullptr);
        EXPECT_EQ(readConfigFile(dev, ITEM_TYPE_GLOBAL), ERR_CONF_LINE) << dev;
        clearErrors();
    }
}

TEST_F(Config, UnreadableFiles) {
    // A missing file gives ERR_CONF_FILE with an empty assertion text, so the reader records the
    // open failure itself rather than through an assertion.
    EXPECT_EQ(readConfigFile(sandbox.dir().file("missing.conf").c_str(), ITEM_TYPE_GLOBAL), ERR_CONF_FILE);
    EXPECT_EQ(drainAssertions(), (std::vector<std::pair<int, std::string>>{{ERR_CONF_FILE, ""}}));
    // A directory opens but cannot be read.
    EXPECT_EQ(readConfigFile(sandbox.dir().path().c_str(), ITEM_TYPE_GLOBAL), ERR_CONF_FILE);
    // A directory path is rejected with ERR_CONF_FILE as well; drainErrors checks only the code
    // here.
    EXPECT_EQ(drainErrors(), std::vector<int>{ERR_CONF_FILE});
    // Root ignores permission bits and could still read a mode-0 file, so the unreadable-file case
    // runs only for other users.
    if (geteuid() != 0) {
        std::string f = sandbox.dir().file("secret.conf");
        writeFile(f, "A=1\n");
        chmod(f.c_str(), 0);
        EXPECT_EQ(readConfigFile(f.c_str(), ITEM_TYPE_GLOBAL), ERR_CONF_FILE);
        clearErrors();
    }
    // None of the failed reads above left an item behind.
    EXPECT_EQ(g_configStore.nItems, 0);
    // A null file name is refused before any I/O with ERR_NULL_PARAM and the assertion text
    // "((fileName))".
    EXPECT_EQ(readConfigFile(nullptr, 1), ERR_NULL_PARAM);
    EXPECT_EQ(drainAssertions(), (std::vector<std::pair<int, std::string>>{{ERR_NULL_PARAM, "((fileName))"}}));
}

TEST_F(Config, FilePriority) {
    writeFile(sandbox.global(), "X=g\nY=g\nZ=g\nG=1\n");
    writeFile(sandbox.privateFile(), "X=p\nP=1\nX=p2\n");
    writeFile(sandbox.workFile(), "X=c\nY=c\nC=1\n");
    // The global file is read first and its items get type 1. The private home file and then the
    // working-directory file follow, both as type 2. g_szPrivateConfigFile is set to the private
    // path.
    ASSERT_EQ(initConfigStore(nullptr), 0);
    EXPECT_STREQ(g_szPrivateConfigFile, sandbox.privateFile().c_str());
    EXPECT_EQ(items(), (std::vector<Item>{{"X", "g", 1, 1},
                                          {"Y", "g", 1, 1},
                                          {"Z", "g", 1, 1},
                                          {"G", "1", 1, 1},
                                          {"X", "p", 2, 1},
                                          {"P", "1", 2, 1},
                                          {"X", "p2", 2, 1},
                                          {"X", "c", 2, 1},
                                          {"Y", "c", 2, 1},
                                          {"C", "1", 2, 1}}));
    // Private home file, then the working-directory file, then the global file.
    EXPECT_EQ(lookup("X"), "p");
    // lookup prefers type-2 items in store order. The private file's first X ("p") beats both the
    // later "p2" and the working-directory "c". Y has no private-home entry, so the
    // working-directory "c" beats the global "g". Z exists only globally.
    EXPECT_EQ(lookup("Y"), "c");
    EXPECT_EQ(lookup("Z"), "g");
    // ConfigItem_find and ConfigItem_lookup_fromStore do not prefer private items: both return the
    // first X in store order, the global one.
    ConfigItem* found = ConfigItem_find("X");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->nType, ITEM_TYPE_GLOBAL);
    EXPECT_STREQ(found->szValue, "g");
    EXPECT_STREQ(ConfigItem_lookup_fromStore(&g_configStore, "X"), "g");
    // A null store gives a null result rather than falling back to the global store.
    EXPECT_EQ(ConfigItem_lookup_fromStore(nullptr, "X"), nullptr);
    EXPECT_EQ(ConfigItem_lookup_fromStore(&g_configStore, "nothing"), nullptr);
    EXPECT_EQ(ConfigItem_find("nothing"), nullptr);
    EXPECT_EQ(hasUnreadErrors(), 0);
}

TEST_F(Config, CallerFileIsTheOnlyOneRead) {
    writeFile(sandbox.global(), "X=g\n");
    writeFile(sandbox.privateFile(), "X=p\n");
    std::string own = sandbox.dir().file("own.conf");
    writeFile(own, "X=own\nO=1\n");
    // With a named file that exists, only that file is read, as global items.
    // g_szPrivateConfigFile is left empty, so neither default file contributes.
    ASSERT_EQ(initConfigStore(own.c_str()), 0);
    EXPECT_EQ(items(), (std::vector<Item>{{"X", "own", 1, 1}, {"O", "1", 1, 1}}));
    EXPECT_STREQ(g_szPrivateConfigFile, "");
    EXPECT_EQ(createOrReplacePrivateConfigItem(nullptr, "N", "v"), 0);
    // With no private file name set, writing fails with ERR_CONF_FILE and the assertion
    // "(privateFileSet)"; setPrivateConfigFile(nullptr) derives the home path again.
    EXPECT_EQ(writePrivateConfigFile(), ERR_CONF_FILE);
    EXPECT_EQ(drainAssertions(), (std::vector<std::pair<int, std::string>>{{ERR_CONF_FILE, "(privateFileSet)"}}));
    setPrivateConfigFile(nullptr);
    EXPECT_EQ(writePrivateConfigFile(), 0);
    // Only the private N is written; the global X and O read from own.conf stay out of the file.
    EXPECT_EQ(readFile(sandbox.privateFile()), "N=v\n");

    // A named file that does not exist: the default files are read.
    cleanupConfigStore(nullptr);
    // A named file that does not exist makes initConfigStore fall back to the default files, which
    // now include the N=v just written to the private file.
    ASSERT_EQ(initConfigStore(sandbox.dir().file("absent.conf").c_str()), 0);
    EXPECT_EQ(lookup("X"), "g");
    EXPECT_EQ(lookup("N"), "v");
    EXPECT_EQ(lookup("O"), "<absent>");
}

TEST_F(Config, NoFilesAnywhere) {
    // With none of the three default files present the call still succeeds, and the store stays
    // fully empty, with pItems null.
    EXPECT_EQ(initConfigStore(nullptr), 0);
    EXPECT_EQ(g_configStore.nItems, 0);
    EXPECT_EQ(g_configStore.pItems, nullptr);
    EXPECT_EQ(hasUnreadErrors(), 0);
}

TEST_F(Config, UnopenableDefaultFilesArePassedOver) {
    // A directory where a file is expected exists but cannot be read (99).
    ASSERT_EQ(mkdir(sandbox.global().c_str(), 0700), 0);
    // The global path is now a directory. Its read failure is recorded, but initialisation goes
    // on, and the private file still loads.
    writeFile(sandbox.privateFile(), "P=1\n");
    EXPECT_EQ(initConfigStore(nullptr), 0);
    EXPECT_EQ(items(), (std::vector<Item>{{"P", "1", 2, 1}}));
    clearErrors();

    cleanupConfigStore(nullptr);
    ASSERT_EQ(unlink(sandbox.privateFile().c_str()), 0);
    ASSERT_EQ(mkdir(sandbox.privateFile().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(sandbox.workFile().c_str(), 0700), 0);
    // Only when every default file exists but none can be read does initConfigStore fail; one
    // entry with code 99 is recorded per file, three in all.
    EXPECT_EQ(initConfigStore(nullptr), ERR_CONF_FILE);
    EXPECT_EQ(drainErrors(), (std::vector<int>{99, 99, 99}));

    // Two unreadable, the third missing: success.
    cleanupConfigStore(nullptr);
    // With the working-directory path gone, two unreadable files and one missing file still count
    // as success.
    ASSERT_EQ(rmdir(sandbox.workFile().c_str()), 0);
    EXPECT_EQ(initConfigStore(nullptr), 0);
    clearErrors();
}

TEST_F(Config, BadLineEndsTheSetUp) {
    writeFile(sandbox.global(), "G=1\n" + std::string(TSRK_CONFIG_LINE_MAX + 1000, 'x') + "\n");
    writeFile(sandbox.privateFile(), "P=1\n");
    // A line error in the global file aborts initialisation with ERR_CONF_LINE. G=1 before the bad
    // line is kept, but the private file is never read.
    EXPECT_EQ(initConfigStore(nullptr), ERR_CONF_LINE);
    EXPECT_EQ(items(), (std::vector<Item>{{"G", "1", 1, 1}}));
    clearErrors();
}

TEST_F(Config, OverrideAndDelete) {
    writeFile(sandbox.global(), "X=g\n");
    ASSERT_EQ(initConfigStore(nullptr), 0);
    // No private X exists yet, so this call adds one with a null store, meaning g_configStore, and
    // lookup now returns it over the global "g".
    EXPECT_EQ(createOrReplacePrivateConfigItem(nullptr, "X", "q"), 0);
    EXPECT_EQ(lookup("X"), "q");
    // The second call replaces that private X in place and marks it status 2; the global X stays
    // untouched with status 1.
    EXPECT_EQ(createOrReplacePrivateConfigItem(&g_configStore, "X", "r"), 0);
    EXPECT_EQ(items(), (std::vector<Item>{{"X", "g", 1, 1}, {"X", "r", 2, 2}}));
    // Replacing a value by itself is safe.
    EXPECT_EQ(createOrReplacePrivateConfigItem(nullptr, "X", ConfigItem_lookup("X")), 0);
    EXPECT_EQ(lookup("X"), "r");

    // addConfigItem appends without checking for duplicates, so two private X items exist after
    // this line.
    ASSERT_EQ(addConfigItem(nullptr, "X", "dup", ITEM_TYPE_PRIVATE, ITEM_STATUS_OK), 0);
    ASSERT_EQ(addConfigItem(nullptr, "Y", "y", ITEM_TYPE_PRIVATE, ITEM_STATUS_OK), 0);
    // ConfigItem_delete removes every private item with the key, both "r" and "dup", but never the
    // global one; a key that is absent still returns 0.
    EXPECT_EQ(ConfigItem_delete("X"), 0);
    EXPECT_EQ(items(), (std::vector<Item>{{"X", "g", 1, 1}, {"Y", "y", 2, 1}}));
    EXPECT_EQ(lookup("X"), "g");
    EXPECT_EQ(ConfigItem_delete("X"), 0);  // global items stay
    EXPECT_EQ(lookup("X"), "g");
    EXPECT_EQ(ConfigItem_delete("Y"), 0);
    EXPECT_EQ(ConfigItem_delete("nothing"), 0);
    EXPECT_EQ(items(), (std::vector<Item>{{"X", "g", 1, 1}}));
    EXPECT_EQ(hasUnreadErrors(), 0);

    // Each of the three failing calls records one entry with code 97. They are drained newest
    // first, so the missing-value call's "((value))" comes first.
    EXPECT_EQ(ConfigItem_delete(nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(createOrReplacePrivateConfigItem(nullptr, nullptr, "v"), ERR_NULL_PARAM);
    EXPECT_EQ(createOrReplacePrivateConfigItem(nullptr, "k", nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(drainAssertions(), (std::vector<std::pair<int, std::string>>{
                                     {97, "((value))"}, {97, "((key))"}, {97, "((key))"}}));

    // A store of the caller's own.
    ConfigurationStore own{0, nullptr};
    EXPECT_EQ(createOrReplacePrivateConfigItem(&own, "X", "own"), 0);
    EXPECT_STREQ(ConfigItem_lookup_fromStore(&own, "X"), "own");
    EXPECT_EQ(lookup("X"), "g");
    cleanupConfigStore(&own);
    EXPECT_EQ(own.nItems, 0);
    EXPECT_EQ(own.pItems, nullptr);
}

TEST_F(Config, TypedLookups) {
    struct Case {
        const char* value;  // nullptr: key absent
        int asInt;
        int asBool;
    } cases[] = {
        {nullptr, -5, -7}, {"true", 0, 1},  {"TRUE", 0, 1},       {"tRuE", 0, 1},
        {"1", 1, 0},       {"yes", 0, 0},   {"", 0, 0},           {" true", 0, 0},
        {"12abc", 12, 0},  {"abc", 0, 0},   {" 7", 7, 0},         {"-3", -3, 0},
        {"+4", 4, 0},      {"0x10", 0, 0},  {"99999999999", INT_MAX, 0}, {"-99999999999", INT_MIN, 0},
    };
    // ConfigItem_lookup_bool gives 1 only for "true" in any letter case with nothing around it;
    // "1", "yes" and " true" give 0. ConfigItem_lookup_int reads a leading decimal number with
    // optional sign and leading spaces, stops at the first non-digit ("12abc" gives 12), and gives
    // 0 without digits or for "0x10". Overflow is clamped to INT_MAX or INT_MIN, and an absent key
    // returns the default passed in.
    for (const Case& c : cases) {
        cleanupConfigStore(nullptr);
        if (c.value) {
            ASSERT_EQ(addConfigItem(nullptr, "K", c.value, ITEM_TYPE_GLOBAL, ITEM_STATUS_OK), 0);
        }
        EXPECT_EQ(ConfigItem_lookup_int("K", -5), c.asInt) << (c.value ? c.value : "absent");
        EXPECT_EQ(ConfigItem_lookup_bool("K", -7), c.asBool) << (c.value ? c.value : "absent");
    }
    // Private items win here too.
    cleanupConfigStore(nullptr);
    // The private item is added after the global one and still wins, so the typed lookups use the
    // same preference as lookup.
    addConfigItem(nullptr, "K", "1", ITEM_TYPE_GLOBAL, ITEM_STATUS_OK);
    addConfigItem(nullptr, "K", "2", ITEM_TYPE_PRIVATE, ITEM_STATUS_OK);
    EXPECT_EQ(ConfigItem_lookup_int("K", 0), 2);
    EXPECT_EQ(hasUnreadErrors(), 0);
}

TEST_F(Config, WriteBackAndReadAgain) {
    writeFile(sandbox.global(), "G=global\nX=g\n");
    writeFile(sandbox.privateFile(), "P=old\n");
    ASSERT_EQ(initConfigStore(nullptr), 0);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "X", "q"), 0);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "P", "new"), 0);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "odd", "=a#b= c"), 0);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, " lead", ""), 0);
    ASSERT_EQ(writePrivateConfigFile(), 0);
    // Only type-2 items are written, one key=value line each in store order, with '=', '#' and
    // spaces in values written verbatim. P comes first because it was replaced in place where the
    // file's P stood, and X, odd and lead were appended after it.
    EXPECT_EQ(readFile(sandbox.privateFile()), "P=new\nX=q\nodd==a#b= c\n lead=\n");
    // After a successful write every item, including the replaced ones, is back to ITEM_STATUS_OK.
    for (const Item& i : items()) EXPECT_EQ(i.status, ITEM_STATUS_OK) << i;

    cleanupConfigStore(nullptr);
    ASSERT_EQ(initConfigStore(nullptr), 0);
    EXPECT_EQ(items(), (std::vector<Item>{{"G", "global", 1, 1},
                                          {"X", "g", 1, 1},
                                          {"P", "new", 2, 1},
                                          {"X", "q", 2, 1},
                                          {"odd", "=a#b= c", 2, 1},
                                          {" lead", "", 2, 1}}));

    // writeConfigFile writes the items of one type, in store order.
    std::string g = sandbox.dir().file("g.conf");
    // Only the two type-1 items are written; the private ones are left out.
    ASSERT_EQ(writeConfigFile(g.c_str(), ITEM_TYPE_GLOBAL), 0);
    EXPECT_EQ(readFile(g), "G=global\nX=g\n");
    EXPECT_EQ(hasUnreadErrors(), 0);
}

TEST_F(Config, NewPrivateFileIsReadableByItsOwnerOnly) {
    setPrivateConfigFile(nullptr);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "TESSARK_PKCS_PASSWD", "secret"), 0);
    ASSERT_EQ(writePrivateConfigFile(), 0);
    struct stat st {};
    ASSERT_EQ(stat(sandbox.privateFile().c_str(), &st), 0);
    // A zero result of st_mode & 0077 means no group or other permission bit is set on the newly
    // created file.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(readFile(sandbox.privateFile()), "TESSARK_PKCS_PASSWD=secret\n");
}

// A write replaces the file in one step: an existing file keeps its
// permissions, a link keeps pointing at the file it names, an open reader
// of the old file still sees the old text, and no other file is left.
TEST_F(Config, WritingReplacesTheFileWhole) {
    const std::string real = sandbox.dir().file("real.conf");
    writeFile(real, "OLD=1\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // The private path becomes a symbolic link to real.conf, which was given mode 0640.
    ASSERT_EQ(symlink(real.c_str(), sandbox.privateFile().c_str()), 0);
    // Opened before the write so that it can show what an existing reader sees afterwards.
    FILE* before = std::fopen(real.c_str(), "r");
    ASSERT_NE(before, nullptr);
    setPrivateConfigFile(nullptr);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "NEW", "2"), 0);
    ASSERT_EQ(writePrivateConfigFile(), 0);
    char old[16] = {0};
    // The open stream still reads the 6 bytes of the old text. The new text therefore went into a
    // different file object, not over the open one.
    EXPECT_EQ(std::fread(old, 1, sizeof(old) - 1, before), 6u);
    std::fclose(before);
    EXPECT_STREQ(old, "OLD=1\n");
    EXPECT_EQ(readFile(real), "NEW=2\n");
    struct stat st {};
    ASSERT_EQ(lstat(sandbox.privateFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // ls -A of the home directory lists only the link .tessark.conf, so the write leaves no
    // temporary file beside it.
    EXPECT_EQ(tsrktest::runCommand("ls -A " + tsrktest::shellQuote(sandbox.home())).out, ".tessark.conf\n");
    EXPECT_EQ(hasUnreadErrors(), 0);
}

TEST_F(Config, ItemsThatCannotBeOneLineAreNotWritten) {
    struct Case {
        const char* key;
        std::string value;
    } cases[] = {
        {"X", "a\nDEBUG_FILE=/tmp/elsewhere"},
        {"X", "a\rb"},
        {"X\nY", "v"},
        {"K=V", "v"},
        {"#K", "v"},
        {"X", std::string(TSRK_CONFIG_LINE_MAX - 1, 'v')},
    };
    // In each failing case, a key or value holding LF or CR, a key holding '=' or starting with
    // '#', or a line one byte over TSRK_CONFIG_LINE_MAX makes the whole write fail with
    // ERR_CONF_LINE and "(itemWritable)". The file on disk stays unchanged, and the earlier item A
    // keeps status MODIFIED.
    setPrivateConfigFile(nullptr);
    for (const Case& c : cases) {
        cleanupConfigStore(nullptr);
        clearErrors();
        // The file is rewritten before each case so that any partial write in the case would show
        // as changed text.
        writeFile(sandbox.privateFile(), "KEEP=me\n");
        ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "A", "1"), 0);
        ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, c.key, c.value.c_str()), 0);
        EXPECT_EQ(writePrivateConfigFile(), ERR_CONF_LINE) << c.key;
        EXPECT_EQ(readFile(sandbox.privateFile()), "KEEP=me\n") << c.key;
        EXPECT_EQ(items()[0].status, ITEM_STATUS_MODIFIED);
        EXPECT_EQ(drainAssertions().front(), std::make_pair(ERR_CONF_LINE, std::string("(itemWritable)")));
    }
    // The longest line that fits is written and read back.
    cleanupConfigStore(nullptr);
    // "X=" plus TSRK_CONFIG_LINE_MAX - 2 bytes is exactly the limit. The failing case above used
    // one byte more, TSRK_CONFIG_LINE_MAX - 1, giving a line one byte over.
    std::string longest(TSRK_CONFIG_LINE_MAX - 2, 'v');
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "X", longest.c_str()), 0);
    ASSERT_EQ(writePrivateConfigFile(), 0);
    cleanupConfigStore(nullptr);
    ASSERT_EQ(readConfigFile(sandbox.privateFile().c_str(), ITEM_TYPE_PRIVATE), 0);
    EXPECT_EQ(lookup("X"), longest);
}

TEST_F(Config, WriteToUncreatableFile) {
    ASSERT_EQ(addConfigItem(nullptr, "A", "1", ITEM_TYPE_GLOBAL, ITEM_STATUS_OK), 0);
    // A path in a missing directory and a path that is a directory both fail with ERR_CONF_FILE,
    // each recording one entry with code 99; a null name gives ERR_NULL_PARAM.
    EXPECT_EQ(writeConfigFile(sandbox.dir().file("no/such/dir.conf").c_str(), ITEM_TYPE_GLOBAL), ERR_CONF_FILE);
    EXPECT_EQ(writeConfigFile(sandbox.dir().path().c_str(), ITEM_TYPE_GLOBAL), ERR_CONF_FILE);
    EXPECT_EQ(drainErrors(), (std::vector<int>{99, 99}));
    EXPECT_EQ(writeConfigFile(nullptr, 1), ERR_NULL_PARAM);
    clearErrors();
}

TEST_F(Config, PrivateFileName) {
    // A null name derives the private file name from HOME, here the sandbox's home directory; an
    // explicit name is copied as given.
    setPrivateConfigFile(nullptr);
    EXPECT_STREQ(g_szPrivateConfigFile, sandbox.privateFile().c_str());
    setPrivateConfigFile("/some/where.conf");
    EXPECT_STREQ(g_szPrivateConfigFile, "/some/where.conf");

    std::string fits(TSRK_PRIVATE_CONFIG_FILE_LEN - 1, 'f');
    // A name of TSRK_PRIVATE_CONFIG_FILE_LEN - 1 bytes fits with its terminator and is stored
    // whole without any error.
    setPrivateConfigFile(fits.c_str());
    EXPECT_EQ(std::string(g_szPrivateConfigFile), fits);
    EXPECT_EQ(hasUnreadErrors(), 0);

    // A name that does not fit is not cut into some other file's name.
    std::string tooLong(TSRK_PRIVATE_CONFIG_FILE_LEN, 'f');
    // One byte more does not fit. The stored name becomes empty rather than a cut copy, and
    // ERR_BUF_LEN is recorded with "(fits)".
    setPrivateConfigFile(tooLong.c_str());
    EXPECT_STREQ(g_szPrivateConfigFile, "");
    EXPECT_EQ(drainAssertions(), (std::vector<std::pair<int, std::string>>{{ERR_BUF_LEN, "(fits)"}}));
    // With a 191-byte HOME the derived name does not fit either, so it is emptied the same way.
    setenv("HOME", ("/" + std::string(190, 'h')).c_str(), 1);
    setPrivateConfigFile(nullptr);
    EXPECT_STREQ(g_szPrivateConfigFile, "");
    EXPECT_EQ(drainErrors(), std::vector<int>{ERR_BUF_LEN});
}

TEST_F(Config, MissingHome) {
    writeFile(sandbox.global(), "G=1\n");
    for (bool empty : {false, true}) {
        cleanupConfigStore(nullptr);
        if (empty)
            setenv("HOME", "", 1);
        else
            unsetenv("HOME");
        // A name set before initialisation is dropped, because initConfigStore clears it when HOME
        // is unset or empty. Global items still load, but writing the private file fails with
        // ERR_CONF_FILE.
        setPrivateConfigFile("/previous");
        EXPECT_EQ(initConfigStore(nullptr), 0);
        EXPECT_STREQ(g_szPrivateConfigFile, "");
        EXPECT_EQ(lookup("G"), "1");
        EXPECT_EQ(createOrReplacePrivateConfigItem(nullptr, "P", "1"), 0);
        EXPECT_EQ(writePrivateConfigFile(), ERR_CONF_FILE);
        EXPECT_EQ(drainErrors(), std::vector<int>{ERR_CONF_FILE});
    }
}

TEST_F(Config, NewItemArguments) {
    // item starts non-null, so in the first two calls only key or value is null.
    ConfigItem* item = reinterpret_cast<ConfigItem*>(1);
    EXPECT_EQ(ConfigItem_new(&item, nullptr, "v", 1, 1), ERR_NULL_PARAM);
    EXPECT_EQ(ConfigItem_new(&item, "k", nullptr, 1, 1), ERR_NULL_PARAM);
    EXPECT_EQ(ConfigItem_new(nullptr, nullptr, nullptr, 1, 1), ERR_NULL_PARAM);
    EXPECT_EQ(ConfigItem_new(nullptr, "k", "v", 1, 1), ERR_NULL_PARAM);
    // Drained newest first. The third call, with every argument null, reports "((key))", so key is
    // checked before pItem, and only the last call reports "((pItem))".
    EXPECT_EQ(drainAssertions(), (std::vector<std::pair<int, std::string>>{
                                     {97, "((pItem))"}, {97, "((key))"}, {97, "((value))"}, {97, "((key))"}}));
    ASSERT_EQ(ConfigItem_new(&item, "k", "v", ITEM_TYPE_PRIVATE, ITEM_STATUS_MODIFIED), 0);
    EXPECT_STREQ(item->szKey, "k");
    EXPECT_STREQ(item->szValue, "v");
    EXPECT_EQ(item->nType, 2);
    EXPECT_EQ(item->nStatus, 2);
    // ConfigItem_free releases the item and also accepts null.
    ConfigItem_free(item);
    ConfigItem_free(nullptr);

    // addConfigItem records the failure once more.
    EXPECT_EQ(addConfigItem(nullptr, "k", nullptr, 1, 1), ERR_NULL_PARAM);
    EXPECT_EQ(drainAssertions(),
              (std::vector<std::pair<int, std::string>>{{97, ""}, {97, "((value))"}}));
    EXPECT_EQ(g_configStore.nItems, 0);
}

TEST_F(Config, FindByPrefix) {
    addConfigItem(nullptr, "RECV_a_CERT", "1", ITEM_TYPE_GLOBAL, ITEM_STATUS_OK);
    addConfigItem(nullptr, "OTHER", "2", ITEM_TYPE_GLOBAL, ITEM_STATUS_OK);
    addConfigItem(nullptr, "RECV_b_CERT", "3", ITEM_TYPE_PRIVATE, ITEM_STATUS_MODIFIED);
    addConfigItem(nullptr, "RECV", "4", ITEM_TYPE_PRIVATE, ITEM_STATUS_OK);
    addConfigItem(nullptr, "xRECV", "5", ITEM_TYPE_PRIVATE, ITEM_STATUS_OK);
    ConfigurationStore found{0, nullptr};
    // Matches are copied from the global store into the destination in store order, with type and
    // status kept. A key equal to the prefix matches, while "xRECV" does not, because the prefix
    // must start the key.
    EXPECT_EQ(ConfigItem_findByPrefix(&found, "RECV"), 0);
    EXPECT_EQ(items(found),
              (std::vector<Item>{{"RECV_a_CERT", "1", 1, 1}, {"RECV_b_CERT", "3", 2, 2}, {"RECV", "4", 2, 1}}));
    cleanupConfigStore(&found);
    // No match still succeeds and leaves the destination empty.
    EXPECT_EQ(ConfigItem_findByPrefix(&found, "NONE"), 0);
    EXPECT_EQ(found.nItems, 0);

    // The drained order is newest first, so "((prefix))" from the second call precedes
    // "((pConfStore))".
    EXPECT_EQ(ConfigItem_findByPrefix(nullptr, "RECV"), ERR_NULL_PARAM);
    EXPECT_EQ(ConfigItem_findByPrefix(&found, nullptr), ERR_NULL_PARAM);
    EXPECT_EQ(drainAssertions(), (std::vector<std::pair<int, std::string>>{{97, "((prefix))"},
                                                                           {97, "((pConfStore))"}}));
    // The global store as its own destination: each match is copied once.
    EXPECT_EQ(ConfigItem_findByPrefix(&g_configStore, "RECV_"), 0);
    // With the global store as its own destination the two RECV_ items are appended once each, 5
    // items becoming 7, so the copies made during the scan are not matched again.
    EXPECT_EQ(g_configStore.nItems, 7);
}

TEST_F(Config, InitialisingTwiceReleasesTheOldItems) {
    writeFile(sandbox.global(), "A=1\n");
    ASSERT_EQ(initConfigStore(nullptr), 0);
    // The second call discards the first set of items, so the store holds a single A.
    ASSERT_EQ(initConfigStore(nullptr), 0);  // the leak checker sees the first set's fate
    EXPECT_EQ(items(), (std::vector<Item>{{"A", "1", 1, 1}}));
}

// Readers in several threads (the debug log looking up its settings while
// errors are recorded) while another thread changes the store.
TEST_F(Config, ConcurrentReadersAndWriter) {
    std::string log = sandbox.dir().file("debug.log");
    // Debug level and file make each addError below write a line to the log, which looks these
    // settings up in the store.
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "4"), 0);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_FILE", log.c_str()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int i = 0; i < 2000; i++) {
            std::string v = std::to_string(i);
            if (createOrReplacePrivateConfigItem(nullptr, "W", v.c_str()) != 0) bad++;
            if (addConfigItem(nullptr, "G", v.c_str(), ITEM_TYPE_GLOBAL, ITEM_STATUS_OK) != 0) bad++;
            // Deleting W every third round makes the readers race against items that come and go.
            if (i % 3 == 0) ConfigItem_delete("W");
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            // At least one round each, however the threads are scheduled.
            do {
                addError(ERR_CONF_LINE, "config_test", 1, "");
                // The writer never touches DEBUG_LEVEL, so any value other than 4 means a reader
                // saw the store in an inconsistent state.
                if (ConfigItem_lookup_int("DEBUG_LEVEL", 0) != 4) bad++;
                ConfigItem_lookup_bool("W", 0);
                clearErrors();
            } while (!stop);
        });
    }
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    std::string text = readFile(log);
    // Log lines tagged addError show that the debug output ran its store lookups while the writer
    // was active.
    EXPECT_NE(text.find("addError\t["), std::string::npos);
}

// An error recorded while the store is being changed writes its debug line
// (which looks up the debug settings) without deadlock or recursion.
TEST_F(Config, ErrorWhileStoreIsLockedIsLogged) {
    std::string log = sandbox.dir().file("debug.log");
    setPrivateConfigFile(nullptr);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "4"), 0);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_FILE", log.c_str()), 0);
    // The line break in BAD makes writePrivateConfigFile fail while it is working through the
    // store, and that failure writes its debug line.
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "BAD", "line\nbreak"), 0);
    EXPECT_EQ(writePrivateConfigFile(), ERR_CONF_LINE);
    std::string text = readFile(log);
    EXPECT_NE(text.find("writeConfigFile\t["), std::string::npos) << text;
    // The log line carries the error code, and the next check matches the assertion text recorded
    // by the failed write.
    EXPECT_NE(text.find("Error : 100 at "), std::string::npos) << text;
    EXPECT_NE(text.find("assertion (itemWritable)\n"), std::string::npos) << text;
    clearErrors();
}

}  // namespace
