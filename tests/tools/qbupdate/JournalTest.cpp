// qbupdate's standard output is the journal's stream only where
// JOURNAL_STREAM names its device and inode as systemd writes them: both in
// decimal digits alone, nothing around them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Journal.h"

namespace {

TEST(QbUpdateJournal, OnlyTheStreamAsSystemdNamesItIsTheJournal) {
    struct stat st {};
    ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
    const std::string device = std::to_string(st.st_dev);
    const std::string inode = std::to_string(st.st_ino);
    const struct {
        std::string stream;
        bool journal;
    } cases[] = {
        {device + ":" + inode, true},
        {device + ":" + std::to_string(st.st_ino + 1), false},
        {device + inode, false},
        {"", false},
        {" " + device + ":" + inode, false},
        {"+" + device + ":" + inode, false},
        {device + ": " + inode, false},
        {device + ":+" + inode, false},
        {device + ":" + inode + "x", false},
        {device + ":" + inode + ":" + inode, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("JOURNAL_STREAM=\"" + c.stream + "\"");
        ASSERT_EQ(::setenv("JOURNAL_STREAM", c.stream.c_str(), 1), 0);
        EXPECT_EQ(qbupdate::OutputIsJournal(), c.journal);
    }
    ::unsetenv("JOURNAL_STREAM");
}

}  // namespace
