// Time per answer of the move solver on GUID maps of 4, 16, 64 and 128
// partitions, with one partition grown into its neighbour (one forced
// move) and with a quarter of them grown (several), each printed beside
// the 0.05 s after which the main window reloads its lists following a
// queue change: the solver runs on the main thread during every preview.
// No independent program solves the same problem; the yardstick is that
// delay.
//
//   move_solver_bench [answers per run]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/bench_compare.h"
#include "tests/shared/controllers/solver/solver_layouts.h"

using namespace solvertest;

namespace {

constexpr double kReloadDelay = 0.05;

// n partitions of 16 MiB with 1 MiB between them on a 4 GiB disk; `grows`
// of them (every n/grows-th, from the first) grow by 8 MiB into the next.
Layout layout(int n, int grows) {
  Layout l;
  l.before = emptyMap(Scheme::GPT, 512, 4ull << 30, "bench");
  int64_t at = 2048;
  for (int i = 0; i < n; ++i) {
    l.ids.push_back(add(*l.before, at, 16 * 2048, "Linux_Ext2FS"));
    at += 17 * 2048;
  }
  l.after = queueCopy(*l.before);
  const int step = std::max(1, n / grows);
  for (int i = 0, done = 0; i < n - 1 && done < grows; i += step, ++done)
    l.after->resizePartitionWithID(l.ids[size_t(i)], 24 * 2048);
  return l;
}

} // namespace

int main(int argc, char **argv) {
  const int answers = argc > 1 ? std::atoi(argv[1]) : 20;
  if (answers < 1) {
    std::fprintf(stderr, "usage: %s [answers per run]\n", argv[0]);
    return 2;
  }
  std::printf("Move solver: time per answer on GUID maps, beside the %.2f s reload delay of the main window\n",
              kReloadDelay);
  for (int n : {4, 16, 64, 128}) {
    for (int grows : {1, std::max(2, n / 4)}) {
      Layout l = layout(n, grows);
      auto before = PartitionMap::freeze(l.before);
      auto after = PartitionMap::freeze(l.after);
      size_t moved = 0;
      bench::Side ours{"PartMoveSolver", [&] {
                         for (int a = 0; a < answers; ++a) {
                           std::map<int64_t, int64_t> moves;
                           if (!PartMoveSolver::computeMovesForMapBefore(*before, *after, false, &moves))
                             return false;
                           if (!arrangementFault(*before, *after, moves).empty())
                             return false;
                           moved = moves.size();
                         }
                         return true;
                       }};
      bench::CompareOptions options;
      options.drop_cache = false;
      options.units_per_run = answers;
      options.unit = "answer";
      char title[128];
      std::snprintf(title, sizeof title, "%d partitions, %d grown", n, grows);
      bench::Comparison c = bench::compare(title, {ours}, options);
      const double perAnswer = c.sides[0].median / answers;
      std::printf("  %zu partitions moved; %.6f s per answer; ratio reload delay/answer %.1f\n", moved, perAnswer,
                  kReloadDelay / perAnswer);
    }
  }
  return 0;
}
