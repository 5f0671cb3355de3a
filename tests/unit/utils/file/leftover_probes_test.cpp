/*
 * Checks that RemoveOldProbeFiles deletes, from one directory, just the regular files named
 * "health-check-" plus digits whose modification time is at least the given age before the
 * supplied now, and that it returns their full paths. The fixture gives each test a fresh
 * temporary directory and backdates entries against the fixed now_ with lutimes. names() then
 * lists what is left, so a test checks both the returned list and what stayed on disk.
 */
#include "utils/file/leftover_probes.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace ndfs::file {
namespace {

using std::chrono::system_clock;

class RemoveOldProbeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX part of tmpl in place, so tmpl then holds the created path; the
    // ASSERT stops the test if no directory could be made.
    char tmpl[] = "/tmp/leftover_probes_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Makes `name` (a file unless made otherwise) last modified `age` before now_.
  void make(const std::string& name, system_clock::duration age) {
    const std::string path = dir_ + "/" + name;
    // symlink_status looks at the entry itself rather than a link's target, so an existing
    // directory or link is kept as it is and only backdated; a file is written only when nothing
    // has that name.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path))) {
      std::ofstream(path) << "probe";
    }
    // lutimes sets the times of the entry itself, never a link's target: times[0] is access and
    // times[1] modification, both set to whole seconds at now_ minus age.
    timeval times[2];
    times[0].tv_sec = times[1].tv_sec = system_clock::to_time_t(now_ - age);
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      // Bare file names, while RemoveOldProbeFiles returns full paths.
      out.insert(e.path().filename());
    }
    return out;
  }

  std::string dir_;
  // A fixed point in time, also passed as now to RemoveOldProbeFiles, keeps every age exact
  // whatever the wall clock says.
  const system_clock::time_point now_ = system_clock::from_time_t(1797292800);
};

TEST_F(RemoveOldProbeFilesTest, RemovesOnlyOldRegularProbeFiles) {
  const auto day = std::chrono::hours(24);
  make("health-check-12345", day + std::chrono::minutes(1));      // removed
  make("health-check-1", day);                                    // removed: exactly a day
  make("health-check-777", day - std::chrono::minutes(1));        // young: kept
  make("health-check-12x", 2 * day);                              // not a probe name
  make("health-check-", 2 * day);                                 // not a probe name
  make("heartbeat", 2 * day);                                     // another file
  // The directory is made first, so make only backdates it instead of writing a file.
  std::filesystem::create_directory(dir_ + "/health-check-99");  // a directory
  make("health-check-99", 2 * day);
  // A link planted in the shared directory, however old, is not followed or removed.
  std::ofstream(dir_ + "/target") << "keep";
  std::filesystem::create_symlink(dir_ + "/target", dir_ + "/health-check-42");
  make("health-check-42", 2 * day);

  // With now_ and a one-day age, anything modified at or before now_ minus 24 hours counts as old.
  const std::vector<std::string> removed = RemoveOldProbeFiles(dir_, now_, day);
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{dir_ + "/health-check-12345", dir_ + "/health-check-1"}));
  EXPECT_EQ(names(), (std::set<std::string>{"health-check-777", "health-check-12x",
                                            "health-check-", "heartbeat", "health-check-99",
                                            "target", "health-check-42"}));
}

TEST_F(RemoveOldProbeFilesTest, MissingDirectoryRemovesNothing) {
  EXPECT_TRUE(RemoveOldProbeFiles(dir_ + "/missing", now_, std::chrono::hours(24)).empty());
}

}  // namespace
}  // namespace ndfs::file
