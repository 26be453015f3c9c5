// Seeded random damage of writer-built hives: every damaged hive is opened,
// looked up and walked to a bounded depth in an exactly-sized allocation, so
// AddressSanitizer reports any read outside it.
#include "shared/support/winreg.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/shared/support/hive_writer.h"

using namespace hivetest;

namespace {

uint64_t walk(winreg *reg, winreg_key *key, int depth, int &budget) {
  if (!key || depth > 12 || --budget < 0)
    return 0;
  uint64_t sum = 0;
  char name[6], longName[128];
  winreg_key_name(key, name, sizeof name);
  winreg_key_name(key, longName, sizeof longName);
  for (uint32_t i = 0; i < winreg_value_count(key) && i < 32; ++i) {
    uint32_t type = 0, length = 0;
    auto *data = static_cast<uint8_t *>(winreg_value_at(reg, key, i, longName, sizeof longName, &type, &length));
    for (uint32_t j = 0; data && j < length; ++j)
      sum += data[j];
    if (data)
      winreg_find_value(reg, key, longName, &length);
    winreg_value_at(reg, key, i, name, sizeof name, &type, &length);
  }
  for (uint32_t i = 0; i < winreg_subkey_count(key) && i < 32; ++i) {
    winreg_key *child = winreg_subkey_at(reg, key, i);
    if (child && winreg_key_name(child, longName, sizeof longName))
      winreg_find_key(reg, key, longName);
    sum += walk(reg, child, depth + 1, budget);
  }
  return sum;
}

TEST(WinregFuzz, RandomDamageNeverReadsOutside) {
  Key e1{"11000001", {}, {{"Element", WINREG_REG_BINARY, std::string(88, '\x11')}}};
  Key e2{"22000002", {}, {{"Element", WINREG_REG_SZ, utf16("\\Windows\\system32\\winload.exe")}}};
  Key guid{"{9dea862c-5cdd-4e70-acc1-f32b344d4795}",
           {Key{"Description", {}, {{"Type", WINREG_REG_DWORD, le32(0x10200003)}}}, Key{"Elements", {e1, e2}, {}}},
           {}};
  Key root{"ROOT",
           {Key{"Objects", {guid}, {}},
            Key{"MountedDevices", {}, {{"\\DosDevices\\C:", WINREG_REG_BINARY, std::string(12, 'c')}, {"T", 3, "ab"}}}},
           {}};
  std::mt19937 rng(20240106);
  for (ListKind kind : {ListKind::lf, ListKind::lh}) {
    std::string good = build_hive(root, kind).bytes;
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = good;
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        // Mostly inside the cells, where the offsets and counts live.
        size_t at = 4096 + rng() % (bytes.size() - 4096);
        if (rng() % 16 == 0)
          at = rng() % bytes.size();
        switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        case 1: bytes[at] = static_cast<char>(0xFF); break;
        case 2: bytes[at] ^= static_cast<char>(1u << (rng() % 8)); break;
        case 3: bytes[at] = 0; break;
        }
      }
      if (rng() % 4 == 0)
        bytes.resize(rng() % bytes.size());
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes.size() ? bytes.size() : 1]);
      std::memcpy(buffer.get(), bytes.data(), bytes.size());
      winreg *reg = winreg_open(buffer.get(), bytes.size());
      if (!reg)
        continue;
      uint32_t length = 0;
      winreg_key *md = winreg_find_key(reg, nullptr, "MountedDevices");
      winreg_find_value(reg, md, "\\DosDevices\\C:", &length);
      winreg_find_key(reg, nullptr, "Objects/{9dea862c-5cdd-4e70-acc1-f32b344d4795}/Elements/11000001");
      int budget = 2000;
      walk(reg, winreg_root_key(reg), 0, budget);
      winreg_close(reg);
    }
  }
}

} // namespace
