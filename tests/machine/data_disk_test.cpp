// The data disk file: made sparse on first use, locked against a second user,
// and recognised again by its identity.
#include "machine/data_disk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "support/program.h"
#include "support/temp_dir.h"

namespace movik {
namespace {

using test::TempDir;

// Another process that holds an exclusive lock on the file until destroyed.
class LockHolder {
 public:
  // The constructor returns only after the child has reported over the pipe, so the lock is in
  // place before the test goes on.
  explicit LockHolder(const std::string& path) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    _pid = fork();
    if (_pid == 0) {
      int fd = open(path.c_str(), O_RDWR);
      char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      // The lock lasts while the descriptor is open, so the child has to stay alive without doing
      // anything.
      pause();
      _exit(0);
    }
    // With the parent's copy of the write end closed, the read below returns 0 if the child dies
    // early instead of waiting for ever.
    close(ready[1]);
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    close(ready[0]);
  }
  ~LockHolder() {
    kill(_pid, SIGKILL);
    // Once the child is reaped its descriptors are closed, so the lock is gone when the destructor
    // returns.
    waitpid(_pid, nullptr, 0);
  }

 private:
  pid_t _pid = -1;
};

class DataDiskTest : public testing::Test {
 protected:
  TempDir dir;
  DataDiskLock lock;
};

TEST_F(DataDiskTest, AMissingFileIsMadeSparseAtEightGiBWithMode0600) {
  std::string path = dir / "data.img";
  // With no mask, extra permission bits asked for at creation would show in the mode. The mask
  // belongs to the whole process, so it is put back right after the call.
  mode_t old = umask(0);
  EXPECT_EQ(ensureDataDisk(path), std::nullopt);
  umask(old);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 8589934592);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // st_blocks counts units of 512 bytes whatever the block size of the file system; less than 1
  // MiB may be in use for a length of 8 GiB.
  EXPECT_LT(info.st_blocks * 512, 1 << 20);  // sparse: nothing written
}

TEST_F(DataDiskTest, AnExistingFileIsUsedUnchanged) {
  std::string path = dir.write("data.img", "contents");
  EXPECT_EQ(ensureDataDisk(path), std::nullopt);
  EXPECT_EQ(test::readFile(path), "contents");
}

TEST_F(DataDiskTest, AFolderCannotBeMade) {
  std::string folder = dir.folder("disk");
  EXPECT_EQ(ensureDataDisk(folder), "cannot make the data disk " + folder + ": " + std::strerror(EEXIST));
}

TEST_F(DataDiskTest, ALinkIsAcceptedByEnsureButRefusedByTheLock) {
  std::string target = dir.write("target.img", "");
  std::string link = dir / "link.img";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(ensureDataDisk(link), std::nullopt);
  EXPECT_EQ(lockDataDisk(link, lock), 64);
  // A refused lock leaves no descriptor behind in lock.
  EXPECT_FALSE(lock.dataLock);
}

TEST_F(DataDiskTest, TheLockRemembersTheFileAndTellsAReplacement) {
  std::string path = dir.write("data.img", "x");
  ASSERT_EQ(lockDataDisk(path, lock), 0);
  ASSERT_TRUE(lock.dataLock);
  EXPECT_TRUE(fcntl(lock.dataLock.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(dataDiskUnchanged(path, lock));
  // Renamed away and made anew with the same content: another file.
  ASSERT_EQ(rename(path.c_str(), (dir / "old.img").c_str()), 0);
  // The old file lives on under its new name, so its inode number can't be given to the new one
  // and the two stay distinguishable.
  dir.write("data.img", "x");
  EXPECT_FALSE(dataDiskUnchanged(path, lock));
}

TEST_F(DataDiskTest, LockedByOtherTellsOnlyAnExclusiveLockElsewhere) {
  std::string path = dir.write("data.img", "");
  EXPECT_FALSE(dataDiskLockedByOther(dir / "missing.img"));
  EXPECT_FALSE(dataDiskLockedByOther(path));
  // The holder can only get its lock if the query above left none of its own on the file.
  LockHolder holder(path);
  EXPECT_TRUE(dataDiskLockedByOther(path));
  EXPECT_EQ(lockDataDisk(path, lock), 64);
}

TEST_F(DataDiskTest, ASecondHelperOnAFileInUseIsRefusedAndTheHolderKeepsItsLock) {
  std::string path = dir.write("data.img", "");
  std::string runDir = dir.folder("run");
  LockHolder holder(path);
  test::ProgramOptions options;
  options.args = {"run", "--kernel", dir.write("k", ""), "--rootfs", dir.write("r", ""), "--data", path,
                  "--memory-mib", "256", "--cpus", "1", "--run-dir", runDir};
  test::ProgramResult result = test::runProgram(test::helperPath(), options);
  EXPECT_EQ(result.status, 64);
  ASSERT_EQ(result.lines().size(), 1u) << result.out;
  EXPECT_EQ(result.lines()[0]["message"], dataInUse(path));
  // Asked from the test process, the file is still locked: the refused helper has not disturbed
  // the holder.
  EXPECT_TRUE(dataDiskLockedByOther(path));
  struct stat info {};
  EXPECT_NE(lstat((runDir + "/control.sock").c_str(), &info), 0);
}

}  // namespace
}  // namespace movik
