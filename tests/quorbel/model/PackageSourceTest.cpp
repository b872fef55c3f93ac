// The names of package sources, as the run's record writes and reads them.

#include "quorbel/model/PackageSource.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A record read back names the source it was written with; a name no
// source has (a newer program's, a hand-edited record) is none.
TEST(PackageSource, EveryNameIsReadBackAsItsSourceAndNoOtherIs) {
    for (const qb::TPackageSourceRow& row : qb::kPackageSources) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(qb::PackageSourceNamed(qb::PackageSourceName(row.Source)), row.Source);
    }
    for (const char* name : {"Server", "mirror ", "no such source"}) {
        EXPECT_EQ(qb::PackageSourceNamed(name), std::nullopt) << name;
    }
    EXPECT_EQ(qb::PackageSourceNamed(""), qb::TPackageSource::None);
    // A value no row has (a record's value cast from elsewhere) reads as none.
    EXPECT_STREQ(qb::PackageSourceName(static_cast<qb::TPackageSource>(99)), "");
}

}  // namespace
