// Independent judges of partition map writes, and helpers that make the data
// of a disk image checkable: a seeded pattern whose every 512-byte block
// differs, a block-by-block check that a range holds what another range
// held, and SHA-256 of a range.
//
// Each judge runs its tool on an image file (or device) and passes only when
// the tool's own success line is there and nothing on either stream says
// otherwise: sgdisk and sfdisk exit 0 and print their success line even for
// a disk whose primary GPT header they had to rebuild from the backup.
// Each answers the layout it lists, so that a caller can compare it with the
// layout it expects (mmls lists damaged maps silently).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// One listed partition, in 512-byte sectors (the tools' units on the
// images of the tests).
struct JudgedPartition {
  uint64_t start = 0;
  uint64_t size = 0;
  bool operator==(const JudgedPartition &) const = default;
};

struct JudgeResult {
  bool passed = false;
  // What the tool printed (both streams) and, when it failed, why.
  std::string output;
  std::string why;
  std::vector<JudgedPartition> layout;
  explicit operator bool() const { return passed; }
};

// `sgdisk -v`: "No problems found" and no "Warning", "Caution", "Problem" or
// "ERROR" in either stream, apart from the alignment advice it gives for
// valid disks ("Caution: Partition P doesn't end on a N-sector boundary.").
// The layout is that of `sgdisk -p`.
JudgeResult sgdiskJudge(const std::string &image);
// `sfdisk --verify`: "No errors detected." and an empty error stream.  The
// layout is that of `sfdisk -d` (every entry, extended ones included).
JudgeResult sfdiskJudge(const std::string &image);
// `parted -s -m IMAGE unit s print`: exit 0 and an empty error stream.
JudgeResult partedJudge(const std::string &image);
// `mmls -t TYPE IMAGE` (gpt, dos or mac): an empty error stream and exit 0.
// The layout lists the entries that mmls gives a slot number (allocated
// entries, not free space or the map's own sectors).
JudgeResult mmlsJudge(const std::string &image, const std::string &type);

// Layouts as text for messages: "start+size start+size ...".
std::string layoutText(const std::vector<JudgedPartition> &layout);

// The pattern of `seed` at a byte offset: block b of a range filled at
// offset O carries, throughout, bytes derived from (seed, O + 512 b), so no
// two blocks of one image are alike.
void fillPattern(const std::string &path, uint64_t offset, uint64_t length, uint32_t seed);
// Whether [offset, offset + length) holds, block by block, what fillPattern
// put at `patternOffset` with `seed` (moved data at its destination); `why`
// names the first block that differs.
bool holdsPattern(const std::string &path, uint64_t offset, uint64_t length, uint32_t seed, uint64_t patternOffset,
                  std::string *why = nullptr);
// SHA-256 of a byte range as lowercase hex (an empty text when it cannot be
// read).
std::string sha256OfRange(const std::string &path, uint64_t offset, uint64_t length);

} // namespace testsupport
