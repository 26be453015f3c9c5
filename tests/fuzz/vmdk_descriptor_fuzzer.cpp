// The VMDK descriptor parser over a descriptor's text.  A text that parses
// writes itself back exactly (up to its first zero byte), and an edit of a
// key and of an extent's file name reads back from the text written.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libfsutils/vm-descriptor.h"
#include "platform/foundation/log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char kSparse[] =
    "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=9d678e70\nparentCID=ffffffff\n"
    "createType=\"twoGbMaxExtentSparse\"\nparentFileNameHint=\"base |22x|22.vmdk\"\n\n"
    "# Extent description\nRW 4194304 SPARSE \"disk-s001.vmdk\"\nRDONLY 100 FLAT \"raw.img\" 7 partitionUUID abc\n"
    "RW 5 ZERO\n\nddb.geometry.heads = \"16\"\nddb.uuid = \"60 00 C2 9b\"\n";
const char kFlat[] =
    "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n"
    "# Extent description\nRW 8192 FLAT \"flat-flat.vmdk\" 0\n\n# The Disk Data Base\n#DDB\n\n"
    "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"8\"\nddb.geometry.heads = \"16\"\n"
    "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"ide\"\n";

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked(
      [] { return std::vector<fuzzsupport::Seed>{{"sparse", kSparse}, {"flat", kFlat}}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  LogCapture quiet;
  const std::string text(reinterpret_cast<const char *>(bytes), size);
  vm_props_t *props = vm_parse_descriptor(text.data(), text.size(), true);
  if (!props)
    return 0;
  size_t length = 0;
  const char *data = vm_props_get_data(props, &length);
  if (std::string(data, length) != text.substr(0, text.find('\0')))
    fail("a parsed descriptor does not write itself back as it was");
  // An edit of a key and of an extent reads back.
  vm_entry *key = vm_props_first_key(props);
  const vm_extent_array *extents = vm_props_extents(props);
  const std::string edited = "edited value";
  if (key) {
    const void *v = vm_string_create(edited);
    vm_props_set_entry_value(props, key, v);
    vm_release(v);
  }
  if (extents->count)
    vm_props_set_extent_file_name(props, extents->entries[0], "new \"name\".vmdk");
  data = vm_props_get_data(props, &length);
  vm_props_t *again = vm_parse_descriptor(data, length, true);
  // An edited encoding line may name no encoding: the text is then refused.
  if (again) {
    if (key) {
      size_t key_length = 0;
      const char *key_text = vm_props_key_text(props, key, &key_length);
      const void *v = vm_entry_value(vm_props_find(again, std::string(key_text, key_length).c_str(), key_length));
      if (vm_props_find(props, key_text, key_length) == key && std::string(vm_string_view(v)) != edited)
        fail("an edited key does not read back");
    }
    if (extents->count &&
        std::string(vm_props_extent_at(vm_props_extents(again), 0)->file_name) != "new \"name\".vmdk")
      fail("an edited extent name does not read back");
    vm_props_t *copy = vm_copy_props(again);
    vm_props_merge(copy, props);
    vm_release(copy);
  }
  vm_release(again);
  vm_release(props);
  return 0;
}
