#include "quorbel/model/SettingsNames.h"

#include <gtest/gtest.h>

#include <string>

#include "common/registry/KmRegistry.h"
#include "quorbel/model/Product.h"
#include "quorbel/model/UpdateWorld.h"
#include "support/Sandbox.h"

namespace {

// Each value is read in the registry store where its declared scope says: a
// user's own value never counts for one the machine alone decides, and the
// updater's own settings lie below the settings root, not the product's key.
TEST(SettingsNames, ReadValueReadsWhereTheScopeSays) {
    const kmtest::Sandbox sandbox;
    const std::string oldRoot = km::GetRegistryRoot();
    km::SetRegistryRoot("SOFTWARE\\kelmirath\\settings-names-test");
    const struct {
        const qb::TSettingValue& value;
        const char* key;  // where the value lies: "" for the settings root
        const char* withBoth;
        const char* machineOnly;
    } cases[] = {
        {qb::kHoldTypesValue, qb::kProductRegistryKey, "machine", "machine"},
        {qb::kProxyValue, qb::kProductRegistryKey, "machine", "machine"},
        {qb::kInstallDirValue, qb::kProductRegistryKey, "user", "machine"},
        {qb::kPackageSourceValue, qb::kProductRegistryKey, "user", "machine"},
        {qb::kKeepPreviousDaysValue, "", "user", "machine"},
        {qb::kPackageCacheMaxMbValue, "", "user", "machine"},
    };
    qb::ISettingsStore& settings = qb::RealWorld().Settings;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.Name);
        // Under the other key the value is not read.
        const std::string elsewhere = *c.key == 0 ? qb::kProductRegistryKey : "";
        ASSERT_TRUE(km::WriteRegString(c.value.Name, "elsewhere", elsewhere, true));
        EXPECT_EQ(qb::ReadValue(settings, c.value), "");
        ASSERT_TRUE(km::WriteRegString(c.value.Name, "machine", c.key, false, true));
        EXPECT_EQ(qb::ReadValue(settings, c.value), c.machineOnly);
        ASSERT_TRUE(km::WriteRegString(c.value.Name, "user", c.key, true));
        EXPECT_EQ(qb::ReadValue(settings, c.value), c.withBoth);
    }
    km::SetRegistryRoot(oldRoot);
}

}  // namespace
