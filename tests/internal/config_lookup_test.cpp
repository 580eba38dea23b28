// The integer look-ups the library makes for itself, which a thread keeps
// while the store stays the same: every change made through the library's
// functions is seen by the next look-up, in the thread that made it and in
// threads that read meanwhile.
#include <gtest/gtest.h>
#include <tessark/TessarkConfig.h>
#include <tessark/TessarkError.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/ConfigAccess.h"

namespace {

const char kKey[] = "TSRK_TEST_LOOKUP_KEY";

class ConfigLookup : public ::testing::Test {
protected:
    void SetUp() override { cleanupConfigStore(nullptr); }
    void TearDown() override {
        cleanupConfigStore(nullptr);
        clearErrors();
    }
};

TEST_F(ConfigLookup, EveryChangeIsSeenByTheNextLookup) {
    using tessark::configLookupInt;
    EXPECT_EQ(configLookupInt(kKey, 7), 7);
    EXPECT_EQ(configLookupInt(kKey, 7), 7);
    EXPECT_EQ(configLookupInt(kKey, 8), 8);  // another default, another answer
    ASSERT_EQ(addConfigItem(nullptr, kKey, "11", ITEM_TYPE_GLOBAL, ITEM_STATUS_OK), 0);
    EXPECT_EQ(configLookupInt(kKey, 7), 11);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, kKey, "12"), 0);
    EXPECT_EQ(configLookupInt(kKey, 7), 12);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, kKey, "13"), 0);
    EXPECT_EQ(configLookupInt(kKey, 7), 13);
    ASSERT_EQ(ConfigItem_delete(kKey), 0);
    EXPECT_EQ(configLookupInt(kKey, 7), 11);  // the global item again
    cleanupConfigStore(nullptr);
    EXPECT_EQ(configLookupInt(kKey, 7), 7);
    // More keys than a thread keeps, read in turn, each still right.
    for (int i = 0; i < 10; i++) {
        const std::string k = std::string(kKey) + std::to_string(i);
        ASSERT_EQ(addConfigItem(nullptr, k.c_str(), std::to_string(i).c_str(), ITEM_TYPE_GLOBAL, ITEM_STATUS_OK), 0);
    }
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(configLookupInt((std::string(kKey) + std::to_string(i)).c_str(), -1), i);
}

TEST_F(ConfigLookup, ReadersInOtherThreadsSeeChanges) {
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, kKey, "0"), 0);
    std::atomic<bool> done{false};
    std::atomic<int> impossible{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            int last = 0;
            while (!done.load()) {
                const int v = tessark::configLookupInt(kKey, -1);
                // Values only grow: a reader never goes back to an older one.
                if (v < last || v > 200) impossible++;
                last = v;
            }
            if (tessark::configLookupInt(kKey, -1) != 200) impossible++;
        });
    }
    for (int v = 1; v <= 200; v++)
        ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, kKey, std::to_string(v).c_str()), 0);
    done = true;
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(impossible.load(), 0);
}

}  // namespace
