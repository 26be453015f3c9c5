// The used-bitmap capability of support objects: found by the capability
// query on a partition's support object, absent on objects without it.
#include <gtest/gtest.h>

#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/shared/maps/pc/pcmap_test_support.h"
#include "tests/shared/support/bitmaps/bitmap_test_support.h"

using namespace pctest;

namespace {

uint32_t askedOptions = ~0u;
used_bitmap handedOut{};

// Fills its bitmap as an engine would: blocks 0, 1 and 5 of 8 in use.
class BitmapObject : public PartitionSupportObject, public PartitionSupportUsedBitmap {
public:
  std::shared_ptr<KXUsedBitmap> usedBitmapWithContext(KXOperationContext *, uint32_t options) override {
    askedOptions = options;
    auto bitmap = bitmaptest::makeBitmap(bitmaptest::bitsOf("1100 0100"), {4096, 0, 512});
    handedOut = *bitmap->usedBitmap();
    return bitmap;
  }
};

class PlainObject : public PartitionSupportObject {};

template <class Object> class DoubleClass : public PartitionSupportClass {
public:
  explicit DoubleClass(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return name_; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &) const override {
    return std::make_unique<Object>();
  }

private:
  std::string name_;
};

const DoubleClass<BitmapObject> bitmapClass("FATPartitionSupportClass");
const DoubleClass<PlainObject> plainClass("NTFSPartitionSupportClass");

TEST(UsedBitmapSupport, CapabilityQuery) {
  PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("Windows_FAT_32", &bitmapClass);
  PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("Windows_NTFS", &plainClass);
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  auto fat = map->createPartitionOfType("Windows_FAT_32", 2048, 8192, std::nullopt, -1, nullptr);
  auto ntfs = map->createPartitionOfType("Windows_NTFS", 16384, 8192, std::nullopt, -1, nullptr);
  ASSERT_TRUE(fat && ntfs);

  // Without the capability: no bitmap to ask for.
  auto plain = ntfs->supportObject();
  ASSERT_TRUE(plain);
  EXPECT_EQ(usedBitmapSupport(plain.get()), nullptr);
  EXPECT_EQ(usedBitmapSupport(nullptr), nullptr);

  // With it: the double's record reaches the caller as it was filled.
  auto object = fat->supportObject();
  ASSERT_TRUE(object);
  PartitionSupportUsedBitmap *capability = usedBitmapSupport(object.get());
  ASSERT_NE(capability, nullptr);
  auto bitmap = capability->usedBitmapWithContext(nullptr, PartitionSupportUsedBitmap::kUsedBitmapMetadataOnly);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(askedOptions, 1u);
  const used_bitmap *ub = bitmap->usedBitmap();
  EXPECT_EQ(ub->bitmap, handedOut.bitmap);
  EXPECT_EQ(ub->bitmap_bytes, handedOut.bitmap_bytes);
  EXPECT_EQ(ub->length, 8u);
  EXPECT_EQ(ub->free, 5u);
  EXPECT_EQ(ub->blockSize, 4096u);
  EXPECT_EQ(ub->bitmap[0], 0xC4);
  EXPECT_EQ(bitmaptest::describe(bitmaptest::drain(*bitmap->iterator())), "<0 8192><20480 4096>");
}

} // namespace
