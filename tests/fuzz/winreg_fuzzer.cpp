// libFuzzer entry point for the registry hive reader: opens arbitrary bytes,
// looks up the keys the Windows boot fix-ups use, and walks every key and
// value it can reach (to a bounded depth, since hives may hold cycles),
// copying names into short buffers and touching every data byte.  Refused
// inputs print the reader's one-line complaint; run with -close_fd_mask=2
// to silence it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/support/winreg.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/shared/support/hive_writer.h"

namespace {

volatile uint8_t sink;

void touch(const void *data, uint32_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  for (uint32_t i = 0; i < length; ++i)
    sink = sink ^ p[i];
}

void walk(winreg *reg, winreg_key *key, int depth, int &budget) {
  if (!key || depth > 16 || --budget < 0)
    return;
  char name[8], longName[256];
  winreg_key_name(key, name, sizeof name);
  winreg_key_name(key, longName, sizeof longName);
  uint32_t values = winreg_value_count(key);
  for (uint32_t i = 0; i < values && i < 64; ++i) {
    uint32_t type = 0, length = 0;
    void *data = winreg_value_at(reg, key, i, longName, sizeof longName, &type, &length);
    if (data) {
      touch(data, length);
      uint32_t again = 0;
      winreg_find_value(reg, key, longName, &again);
    }
    winreg_value_at(reg, key, i, name, sizeof name, &type, &length);
  }
  uint32_t subkeys = winreg_subkey_count(key);
  for (uint32_t i = 0; i < subkeys && i < 64; ++i) {
    winreg_key *child = winreg_subkey_at(reg, key, i);
    if (child && winreg_key_name(child, longName, sizeof longName))
      winreg_find_key(reg, key, longName);
    walk(reg, child, depth + 1, budget);
  }
}

} // namespace

// Seeds: hives from the tests' writer, with both kinds of subkey list, a
// key path the boot fix-ups follow, inline and out-of-cell data.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] {
    using namespace hivetest;
    Key elements{"11000001", {}, {{"Element", 3, std::string(24, '\x5a')}}};
    Key object{"{9dea862c-5cdd-4e70-acc1-f32b344d4795}", {{"Elements", {elements}, {}}}, {}};
    Key root{"ROOT",
             {{"Objects", {object}, {}},
              {"MountedDevices", {}, {{"\\DosDevices\\C:", 3, std::string(12, '\x01')}, {"Small", 4, le32(7)}}}},
             {{"Version", 1, utf16("1.0")}}};
    std::vector<fuzzsupport::Seed> seeds;
    seeds.push_back({"hive-lf", build_hive(root, ListKind::lf).bytes});
    seeds.push_back({"hive-lh", build_hive(root, ListKind::lh).bytes});
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The reader answers pointers into the bytes it may write through: give
  // it a private, exactly-sized copy.
  std::vector<uint8_t> bytes(data, data + size);
  winreg *reg = winreg_open(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  if (!reg)
    return 0;
  uint32_t length = 0;
  for (const char *path : {"Objects", "MountedDevices", "Objects/{9dea862c-5cdd-4e70-acc1-f32b344d4795}/Elements/11000001",
                           "Select", ""}) {
    winreg_key *key = winreg_find_key(reg, nullptr, path);
    if (key) {
      touch(winreg_find_value(reg, key, "\\DosDevices\\C:", &length), length);
      touch(winreg_find_value(reg, key, "Element", &length), length);
    }
  }
  int budget = 4096;
  walk(reg, winreg_root_key(reg), 0, budget);
  winreg_close(reg);
  return 0;
}
