// The product's update lock on its own: taken when free, waited for with a
// deadline and a stop, and its holders found where they really are.

#include "quorbel/install/UpdateLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/files/Dir.h"
#include "common/files/UniqueFd.h"
#include "quorbel/model/UpdateWorld.h"
#include "support/Sandbox.h"

namespace {

// A clock that moves on when the lock sleeps: waits end at once.
class TFastClock : public qb::IClock {
  public:
    std::chrono::system_clock::time_point Now() override { return {}; }
    std::chrono::steady_clock::time_point Steady() override { return fNow; }
    void SleepFor(std::chrono::milliseconds duration) override {
        fNow += duration;
        ++Sleeps;
    }
    int Sleeps = 0;

  private:
    std::chrono::steady_clock::time_point fNow{};
};

class UpdateLockTest : public ::testing::Test {
  protected:
    km::TDir Folder() const { return km::TDir::Open(dir.Path().string()); }
    km::TUniqueFd Hold() const {
        km::TUniqueFd fd(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(::flock(fd.Get(), LOCK_EX | LOCK_NB), 0);
        return fd;
    }

    kmtest::TempDir dir;
    TFastClock clock;
    const qb::TUpdateLock::TTimes times{std::chrono::minutes(15), std::chrono::seconds(30)};
};

TEST_F(UpdateLockTest, AFreeLockIsTakenAndHeldForTheRun) {
    const km::TDir folder = Folder();
    {
        const qb::TUpdateLock lock(folder, {}, times, clock);
        EXPECT_TRUE(lock.Held());
        EXPECT_EQ(clock.Sleeps, 0);
        // Another run of this process waits for it.
        const qb::TUpdateLock second(folder, {}, times, clock);
        EXPECT_EQ(second.State(), qb::TUpdateLock::TState::TimedOut);
    }
    EXPECT_TRUE(qb::TUpdateLock(folder, {}, times, clock).Held());
}

// Held by an update of this account: the whole wait, the holder named, then
// the run's own code; a stop ends the wait at once.
TEST_F(UpdateLockTest, AHolderOfThisAccountIsWaitedForOnlySoLong) {
    const km::TUniqueFd holder = Hold();
    std::string waitingFor;
    const qb::TUpdateLock lock(Folder(), {}, times, clock,
                               [&](const std::string& holder) { waitingFor = holder; });
    EXPECT_EQ(lock.State(), qb::TUpdateLock::TState::TimedOut);
    EXPECT_EQ(clock.Sleeps, 15 * 60 * 10);
    EXPECT_TRUE(waitingFor.starts_with("pid " + std::to_string(::getpid()))) << waitingFor;
    EXPECT_EQ(lock.Holder(), waitingFor);

    int asked = 0;
    const qb::TUpdateLock stopped(
        Folder(), [&] { return ++asked > 3; }, times, clock);
    EXPECT_EQ(stopped.State(), qb::TUpdateLock::TState::Stopped);
}

// The process that took a lock may be gone while another that has its open
// file holds it: the holders are found by their descriptors.
TEST_F(UpdateLockTest, TheHoldersAreTheProcessesThatHaveTheLockedFile) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string path = dir.Path().string();
    const pid_t taker = ::fork();
    if (taker == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            ::_exit(1);
        }
        const pid_t keeper = ::fork();
        if (keeper == 0) {
            const pid_t me = ::getpid();
            if (::write(ready[1], &me, sizeof me) != sizeof me) {
                ::_exit(1);
            }
            ::pause();
            ::_exit(0);
        }
        ::_exit(keeper > 0 ? 0 : 1);
    }
    ASSERT_GT(taker, 0);
    ::close(ready[1]);
    pid_t keeper = 0;
    ASSERT_EQ(::read(ready[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(taker, &status, 0), taker);  // the taker is gone

    const km::TDir folder = Folder();
    const std::vector<pid_t> holders = qb::LockHolders(folder.Fd());
    EXPECT_EQ(holders, std::vector<pid_t>{keeper});
    // /proc/locks still names the taker.
    EXPECT_TRUE(qb::LockHolder(folder.Fd()).starts_with("pid " + std::to_string(taker)));
    ::kill(keeper, SIGKILL);
    // The keeper is not this process's child: it went to init, or to a
    // subreaper; its lock goes with it.
    for (int i = 0; i < 500 && !qb::LockHolders(folder.Fd()).empty(); ++i) {
        ::usleep(10000);
    }
    EXPECT_TRUE(qb::LockHolders(folder.Fd()).empty());
}

}  // namespace
