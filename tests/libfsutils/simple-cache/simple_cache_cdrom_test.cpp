// Raw CD images: 2352-byte raw sectors shown as a read-only cache of
// 2048-byte sectors.  The fixture is an ISO 9660 image made by xorriso (or
// genisoimage), converted to raw sectors.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "libfsutils/simple-cache-internal.h"
#include "libfsutils/simple-cache.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/support/fixtures.h"

using namespace storagefixtures;

namespace {

constexpr size_t RAW = 2352;
constexpr size_t DATA = 2048;

// An ISO image of a small folder, or "" with a skip reason.
std::string make_iso(testsupport::TempDir &dir, std::string &why) {
  std::string root = dir.file("root");
  std::filesystem::create_directories(root + "/docs");
  std::string text;
  for (int i = 0; i < 3000; i++)
    text += "line " + std::to_string(i) + " of the readme\n";
  std::ofstream(root + "/docs/readme.txt") << text;
  std::string iso = dir.file("image.iso");
  if (tool_exists("xorriso")) {
    testsupport::run_tool_ok({"xorriso", "-as", "mkisofs", "-quiet", "-V", "TAMSELCD", "-o", iso, root});
  } else if (tool_exists("genisoimage")) {
    testsupport::run_tool_ok({"genisoimage", "-quiet", "-V", "TAMSELCD", "-o", iso, root});
  } else {
    why = "neither xorriso nor genisoimage is installed";
    return "";
  }
  return testsupport::read_file(iso);
}

// Raw sectors: sync pattern, address, mode byte, then the data at the mode's
// offset (mode 2 puts an 8-byte subheader first); the rest is left zero.
std::string to_raw(const std::string &iso, int mode) {
  size_t sectors = iso.size() / DATA;
  std::string raw(sectors * RAW, '\0');
  size_t data_offset = mode == 1 ? 16 : 24;
  for (size_t s = 0; s < sectors; s++) {
    char *sector = raw.data() + s * RAW;
    sector[0] = 0;
    for (int i = 1; i <= 10; i++)
      sector[i] = static_cast<char>(0xFF);
    sector[11] = 0;
    size_t frame = s + 150;
    sector[12] = static_cast<char>(frame / 75 / 60);
    sector[13] = static_cast<char>(frame / 75 % 60);
    sector[14] = static_cast<char>(frame % 75);
    sector[15] = static_cast<char>(mode);
    iso.copy(sector + data_offset, DATA, s * DATA);
  }
  return raw;
}

} // namespace

TEST(SimpleCacheRawCD, ShownAs2048ByteSectorsReadOnly) {
  testsupport::TempDir dir;
  std::string why;
  std::string iso = make_iso(dir, why);
  if (iso.empty())
    TAMSEL_SKIP(why);
  ASSERT_EQ(iso.size() % DATA, 0u);
  for (int mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    std::string raw = to_raw(iso, mode);
    cache *p = fault_cache_create(raw.size(), RAW);
    fault_cache_fill(p, 0, raw);
    cache *c = simple_cache_create(p, 32, nullptr);
    ASSERT_NE(c, nullptr);
    uint64_t size = 0;
    uint32_t sector = 0;
    ASSERT_EQ(cache_get_size(c, &size, &sector), 0);
    EXPECT_EQ(sector, DATA);
    EXPECT_EQ(size, iso.size());
    EXPECT_TRUE(cache_read_only(c));
    EXPECT_TRUE(simple_cache_inspect(c).flags & SC_RAW_CD);
    // Byte 0 is byte 16 (24) of the first raw sector; the whole image reads
    // back as the ISO file, the volume descriptor included.
    std::string back(iso.size(), '\0');
    ASSERT_EQ(cache_read(c, 0, back.data(), back.size()), 0);
    EXPECT_EQ(back[0], raw[mode == 1 ? 16 : 24]);
    EXPECT_TRUE(back == iso);
    EXPECT_EQ(back.substr(16 * DATA + 1, 5), "CD001");
    // Sector reads with a bad-block policy go through the view too.
    block_move_options options{};
    options.block_size = DATA;
    std::string pvd(DATA, '\0');
    ASSERT_EQ(cache_read_sectors(c, pvd.data(), 1, 16 * DATA, &options), 0);
    EXPECT_EQ(pvd, iso.substr(16 * DATA, DATA));
    // Nothing writes through the view: a raw image stays read-only.
    EXPECT_EQ(cache_write(c, 0, "x", 1), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(cache_set_read_only(c, false));
    EXPECT_EQ(cache_write_sectors(c, pvd.data(), 1, 0, &options), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(cache_move(c, 0, DATA, DATA, nullptr), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(cache_set_size(c, DATA), -1);
    EXPECT_EQ(errno, EACCES);
    // Ranges resolve to the view itself, never to raw positions; the
    // bottom of the chain is still the raw image.
    uint64_t at = 5 * DATA, length = DATA;
    EXPECT_EQ(cache_provider(c, &at, &length, false), c);
    EXPECT_EQ(at, 5 * DATA);
    EXPECT_EQ(cache_bottom_provider(c), p);
    EXPECT_FALSE(cache_range_is_hole(c, 0, DATA, false));
    EXPECT_TRUE(cache_check_consistency(c));
    cache_release(c);
    cache_release(p);
  }
}

TEST(SimpleCacheRawCD, WithoutTheSyncPatternSectorsStayRaw) {
  struct Case {
    const char *what;
    uint8_t first_byte;
    uint8_t mode;
  } cases[] = {{"no sync pattern", 0x12, 1}, {"unknown mode", 0x00, 3}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    cache *p = fault_cache_create(10 * RAW, RAW);
    std::string sector(RAW, '\0');
    sector[0] = static_cast<char>(k.first_byte);
    for (int i = 1; i <= 10; i++)
      sector[i] = static_cast<char>(0xFF);
    sector[15] = static_cast<char>(k.mode);
    fault_cache_fill(p, 0, sector);
    cache *c = simple_cache_create(p, 8, nullptr);
    EXPECT_EQ(cache_sector_length(c), RAW);
    EXPECT_EQ(cache_size(c), 10 * RAW);
    EXPECT_FALSE(cache_read_only(c));
    cache_release(c);
    cache_release(p);
  }
}
