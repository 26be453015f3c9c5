// Kernel uevent messages as captured on this kernel (loop attach, partx -a,
// partx -d, detach), and the messages the reader must ignore.
#include <gtest/gtest.h>

#include "platform/diskarb/uevent.h"

using namespace diskarb;

namespace {

// A captured message, with '|' standing for each NUL.
std::string captured(std::string text) {
  for (char &c : text)
    if (c == '|')
      c = '\0';
  return text;
}

std::optional<BlockUevent> parse(const std::string &message) {
  return parseBlockUevent(message.data(), message.size());
}

} // namespace

TEST(LinuxDiskServiceUevents, CapturedBlockMessages) {
  struct Case {
    const char *message;
    const char *action, *devname, *devtype;
    uint32_t major, minor;
    uint64_t diskseq;
    bool mediaChange;
  };
  const Case cases[] = {
      {"change@/devices/virtual/block/loop0|ACTION=change|DEVPATH=/devices/virtual/block/loop0|SUBSYSTEM=block|"
       "MAJOR=7|MINOR=0|DEVNAME=loop0|DEVTYPE=disk|DISKSEQ=977|SEQNUM=4616|",
       "change", "loop0", "disk", 7, 0, 977, false},
      {"add@/devices/virtual/block/loop0/loop0p1|ACTION=add|DEVPATH=/devices/virtual/block/loop0/loop0p1|"
       "SUBSYSTEM=block|MAJOR=259|MINOR=7|DEVNAME=loop0p1|DEVTYPE=partition|DISKSEQ=977|PARTN=1|SEQNUM=4617|",
       "add", "loop0p1", "partition", 259, 7, 977, false},
      {"remove@/devices/virtual/block/loop0/loop0p2|ACTION=remove|DEVPATH=/devices/virtual/block/loop0/loop0p2|"
       "SUBSYSTEM=block|MAJOR=259|MINOR=13|DEVNAME=loop0p2|DEVTYPE=partition|DISKSEQ=977|PARTN=2|SEQNUM=4620|",
       "remove", "loop0p2", "partition", 259, 13, 977, false},
      {"change@/devices/virtual/block/loop0|ACTION=change|DEVPATH=/devices/virtual/block/loop0|SUBSYSTEM=block|"
       "DISK_MEDIA_CHANGE=1|MAJOR=7|MINOR=0|DEVNAME=loop0|DEVTYPE=disk|DISKSEQ=977|SEQNUM=4622|",
       "change", "loop0", "disk", 7, 0, 977, true},
      // A synthetic event (written to the uevent file), and one without DEVNAME.
      {"change@/devices/virtual/block/loop1|ACTION=change|DEVPATH=/devices/virtual/block/loop1|SUBSYSTEM=block|"
       "SYNTH_UUID=0|MAJOR=7|MINOR=1|DEVNAME=loop1|DEVTYPE=disk|DISKSEQ=966|SEQNUM=4615|",
       "change", "loop1", "disk", 7, 1, 966, false},
      {"change@/devices/virtual/block/loop1|ACTION=change|DEVPATH=/devices/virtual/block/loop1|SUBSYSTEM=block|",
       "change", "loop1", "", 0, 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<BlockUevent> event = parse(captured(c.message));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->action, c.action);
    EXPECT_EQ(event->devname, c.devname);
    EXPECT_EQ(event->devtype, c.devtype);
    EXPECT_EQ(event->major, c.major);
    EXPECT_EQ(event->minor, c.minor);
    EXPECT_EQ(event->diskseq, c.diskseq);
    EXPECT_EQ(event->diskMediaChange, c.mediaChange);
  }
}

TEST(LinuxDiskServiceUevents, IgnoredMessages) {
  const std::string good = captured("add@/devices/virtual/block/loop0/loop0p1|ACTION=add|"
                                    "DEVPATH=/devices/virtual/block/loop0/loop0p1|SUBSYSTEM=block|MAJOR=259|"
                                    "MINOR=7|DEVNAME=loop0p1|DEVTYPE=partition|DISKSEQ=977|PARTN=1|SEQNUM=4617|");
  ASSERT_TRUE(parse(good));
  const std::string ignored[] = {
      "",
      good.substr(0, good.size() - 1),  // cut short: the last field has no NUL
      good.substr(0, 40),               // cut inside the fields
      std::string("libudev\0\xfe\xed\xca\xfe", 12) + good, // udev's own messages
      captured("add@/devices/virtual/net/veth0|ACTION=add|DEVPATH=/devices/virtual/net/veth0|SUBSYSTEM=net|"
               "INTERFACE=veth0|"),
      captured("add@/devices/virtual/block/loop0|ACTION=remove|DEVPATH=/devices/virtual/block/loop0|"
               "SUBSYSTEM=block|"), // header and fields disagree
      captured("add@/devices/virtual/block/loop0|DEVPATH=/devices/virtual/block/loop0|SUBSYSTEM=block|"),
      captured("garbage|ACTION=add|"),
  };
  for (const std::string &message : ignored)
    EXPECT_FALSE(parse(message)) << testing::PrintToString(message);
  EXPECT_FALSE(parseBlockUevent(nullptr, 0));
}
