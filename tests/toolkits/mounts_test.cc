#include "toolkits/sys/mounts.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.h"

namespace agent {
namespace {

using ::testing::ElementsAre;

std::string fixtureText() { return common::file::ToString(AGENT_FIXTURES "/host/proc/mounts").value(); }

TEST(ParseMounts, ListsDevDevicesOnceAtTheirShortestMountPoint) {
  auto entries = sys::ParseMounts(fixtureText(), [](auto, auto, auto) { return true; });
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e.Device + " " + e.MountPoint + " " + e.ReadOnly);
  EXPECT_THAT(
      got, ElementsAre("sysfs /sys 0", "proc /proc 0", "udev /dev 0", "tmpfs /run 0", "/dev/sda2 / 0",
                       // first seen read-only at /data/bind; /data is shorter, /srv1 only as short
                       "/dev/sda1 /data 1",
                       "tmpfs /dev/shm 0",  // devices outside /dev are listed at every line
                       "/dev/sda3 /boot 0", "/dev/sda4 /boot/efi 0", "overlay /var/lib/docker/overlay2/3f9c/merged 0",
                       "/dev/sr0 /media/cdrom 0",  // options "ro" without a comma
                       "nfs01:/export /mnt/nfs 0"));
}

TEST(ParseMounts, EmptyAndShortTexts) {
  auto all = [](auto, auto, auto) { return true; };
  EXPECT_TRUE(sys::ParseMounts("", all).empty());
  EXPECT_TRUE(sys::ParseMounts("\n\n/dev/sda1 /\n", all).empty());
  auto entries = sys::ParseMounts("/dev/sda1\t/ ext4 ro,noatime", all);  // tab, no final line feed
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ReadOnly, "1");
}

}  // namespace
}  // namespace agent
