/*
 * Checks that CheckDriverSettings reports, for a configuration set up for the nfs or juicefs
 * driver, exactly the settings that are missing or malformed, as one text per problem and in a
 * fixed order. Each case builds a complete node configuration, applies one edit to it, and
 * compares the problem texts it gets with the expected list.
 */
#include "drivers/requirements.h"

#include <gtest/gtest.h>

namespace ndfs::drivers {
namespace {

// A complete nfs node: a storage directory, the driver type and an export in "host:/path" form,
// which the "complete nfs" case expects to raise no problem.
config::Configuration nfsNode() {
  config::Configuration c;
  c.Storage.Directory = "/data";
  c.Storage.Driver.Type = "nfs";
  c.Storage.Backend.Endpoint = "nfs.example:/export";
  return c;
}

// A complete juicefs node on an s3 back end; the access and secret keys are filled because an s3
// back end needs them.
config::Configuration juicefsNode() {
  config::Configuration c;
  c.Storage.Directory = "/data";
  c.Storage.Driver.Type = "juicefs";
  c.Storage.Driver.MountPoint = "jfs";
  c.Storage.Driver.Metadata.StorageIp = "10.0.0.1";
  c.Storage.Driver.Metadata.MasterName = "m1";
  c.Storage.Backend.Type = "s3";
  c.Storage.Backend.Endpoint = "https://bucket.example";
  c.Storage.Backend.AccessKey = "AK";
  c.Storage.Backend.SecretKey = "SK";
  return c;
}

// The cases also show the rules for values: the type must match "nfs" or "juicefs" in its exact
// letter case (so "NFS" fails), an empty type fails with the same message, the storage directory
// must be absolute, and an nfs export needs both a host and a path.
TEST(CheckDriverSettings, NamesWhatTheChosenDriverLacks) {
  using Edit = void (*)(config::Configuration&);
  // An empty want list means the edited configuration must pass with no problem at all.
  struct Case {
    const char* name;
    config::Configuration (*base)();
    Edit edit;
    std::vector<std::string> want;
  } cases[] = {
      {"complete nfs", nfsNode, [](config::Configuration&) {}, {}},
      {"complete juicefs", juicefsNode, [](config::Configuration&) {}, {}},
      {"juicefs on a non-s3 store needs no keys", juicefsNode,
       [](config::Configuration& c) {
         // Moving the back end off s3 and then clearing both keys still raises nothing, which
         // shows the keys are only required for s3.
         c.Storage.Backend.Type = "file";
         c.Storage.Backend.AccessKey.clear();
         c.Storage.Backend.SecretKey.clear();
       },
       {}},
      {"nfs without export", nfsNode,
       [](config::Configuration& c) { c.Storage.Backend.Endpoint.clear(); },
       {"storage.backend.endpoint is not set (the nfs driver needs it)"}},
      {"nfs without directory", nfsNode,
       [](config::Configuration& c) { c.Storage.Directory.clear(); },
       {"storage.directory is not set (the nfs driver needs it)"}},
      {"juicefs without mount point or master", juicefsNode,
       [](config::Configuration& c) {
         // Clearing two fields gives two texts, mountPoint before masterName, so the expected
         // order is checked as well.
         c.Storage.Driver.MountPoint.clear();
         c.Storage.Driver.Metadata.MasterName.clear();
       },
       {"storage.driver.mountPoint is not set (the juicefs driver needs it)",
        "storage.driver.metadata.masterName is not set (the juicefs driver needs it)"}},
      {"s3 without secret key", juicefsNode,
       [](config::Configuration& c) { c.Storage.Backend.SecretKey.clear(); },
       {"storage.backend.secretKey is not set (the s3 back end needs it)"}},
      {"type in other letter case", nfsNode,
       [](config::Configuration& c) { c.Storage.Driver.Type = "NFS"; },
       {"storage.driver.type \"NFS\": unsupported file system type (\"juicefs\" or \"nfs\")"}},
      {"relative storage directory", juicefsNode,
       [](config::Configuration& c) { c.Storage.Directory = "data"; },
       {"storage.directory \"data\": not an absolute directory"}},
      {"nfs export without its path", nfsNode,
       [](config::Configuration& c) { c.Storage.Backend.Endpoint = "nfs.example"; },
       {"storage.backend.endpoint \"nfs.example\": not an NFS export \"host:/path\""}},
      {"nfs export without its host", nfsNode,
       [](config::Configuration& c) { c.Storage.Backend.Endpoint = ":/export"; },
       {"storage.backend.endpoint \":/export\": not an NFS export \"host:/path\""}},
      {"redis ports within range", juicefsNode,
       [](config::Configuration& c) {
         // Both ends of the port range, 65535 and 1, are accepted in a comma-separated address
         // list, along with the "/15" ending.
         c.Storage.Driver.Metadata.StorageIp = "10.0.0.1:65535,10.0.0.2:1/15";
         c.Storage.Driver.Metadata.Port = "6379";
       },
       {}},
      {"empty type", nfsNode, [](config::Configuration& c) { c.Storage.Driver.Type.clear(); },
       {"storage.driver.type \"\": unsupported file system type (\"juicefs\" or \"nfs\")"}},
  };
  // Each case builds a fresh configuration from its base, so one case's edit cannot leak into the
  // next.
  for (const auto& c : cases) {
    config::Configuration config = c.base();
    c.edit(config);
    std::vector<std::string> texts;
    for (const SettingProblem& problem : CheckDriverSettings(config)) {
      // Every problem's text must begin with its own key.
      EXPECT_TRUE(problem.text.starts_with(problem.key)) << problem.text;
      texts.push_back(problem.text);
    }
    // Comparing whole vectors checks the count of problems and their order, not just their
    // presence.
    EXPECT_EQ(texts, c.want) << c.name;
  }
}

}  // namespace
}  // namespace ndfs::drivers
