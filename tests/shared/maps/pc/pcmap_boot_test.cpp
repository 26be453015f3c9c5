// Our MBR loader, booted in an emulator, chains to the active partition's
// boot sector.  The boot sectors leave the emulator through its debug-exit
// port with a code of their own.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/shared/maps/pc/pcmap_test_support.h"

using namespace pctest;
using testsupport::TempDir;

namespace {
// mov al, code; out 0xF4, al; cli; hlt; jmp back to the hlt
std::string bootSector(uint8_t code) {
  std::string s(512, '\0');
  const uint8_t prog[] = {0xB0, code, 0xE6, 0xF4, 0xFA, 0xF4, 0xEB, 0xFD};
  std::memcpy(s.data(), prog, sizeof prog);
  s[510] = char(0x55);
  s[511] = char(0xAA);
  return s;
}
} // namespace

TEST(PCMapBoot, LoaderChainsToTheActivePartition) {
  REQUIRE_TOOL("qemu-system-i386");
  REQUIRE_TOOL("timeout");
  TempDir dir;
  std::string image = dir.file("boot.img");
  const uint64_t bytes = 4 << 20;
  testsupport::make_sparse_image(image, bytes);
  {
    FileDiskCache cache(image, 512);
    auto map = PCPartitionMap::make(makeDevice(512, bytes, image));
    ASSERT_TRUE(map->createPartitionOfType("Windows_FAT_32", 2048, 2048, std::nullopt, -1, nullptr));
    auto active = map->createPartitionOfType("Linux_Ext2FS", 4096, 2048, std::nullopt, -1, nullptr);
    ASSERT_TRUE(active);
    std::static_pointer_cast<PCPartitionObj>(active)->setActive(true);
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  }
  testsupport::write_file_range(image, 2048 * 512, bootSector(0x20));
  testsupport::write_file_range(image, 4096 * 512, bootSector(0x10));
  auto res = testsupport::run_tool({"timeout", "60", "qemu-system-i386", "-m", "16", "-display", "none",
                                    "-monitor", "none", "-serial", "none", "-no-reboot", "-drive",
                                    "file=" + image + ",format=raw,if=ide", "-device",
                                    "isa-debug-exit,iobase=0xf4,iosize=0x04"});
  // The debug-exit device ends the emulator with (code << 1) | 1.
  EXPECT_EQ(res.exitStatus, (0x10 << 1) | 1) << res.output << res.error;
}
