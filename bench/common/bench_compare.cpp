#include "bench/common/bench_compare.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/common/bench_util.h"

namespace bench {

namespace {

// "1.234 s", "12.3 ms", "45.6 us".
std::string duration_text(double seconds) {
  char text[32];
  if (seconds >= 1)
    snprintf(text, sizeof text, "%.3f s", seconds);
  else if (seconds >= 1e-3)
    snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  else
    snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
  return text;
}

int runs_wanted(int asked) {
  int runs = std::max(asked, 5);
  if (const char *env = getenv("BENCH_RUNS"))
    runs = std::max(runs, atoi(env));
  return runs;
}

[[noreturn]] void fail(const std::string &what, const std::string &side) {
  fprintf(stderr, "%s failed for %s\n", what.c_str(), side.c_str());
  exit(1);
}

} // namespace

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool drop_page_cache() {
  if (geteuid() == 0) {
    sync();
    int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
    bool ok = fd >= 0 && ::write(fd, "3", 1) == 1;
    if (fd >= 0)
      ::close(fd);
    if (ok)
      return true;
  }
  static bool said = false;
  if (!said) {
    fprintf(stderr, "note: not root (or /proc/sys/vm/drop_caches refused): the page cache is not dropped "
                    "between runs; only the benchmark's own files are written back and advised away\n");
    said = true;
  }
  return false;
}

Comparison compare(const std::string &title, const std::vector<Side> &sides, const CompareOptions &options) {
  Comparison result;
  int runs = runs_wanted(options.runs);
  size_t n = sides.size();
  result.sides.resize(n);
  bool dropped = options.drop_cache;
  printf("== %s\n", title.c_str());
  fflush(stdout);
  for (int i = 0; i < runs; i++)
    for (size_t k = 0; k < n; k++) {
      size_t s = (size_t(i) + k) % n;
      const Side &side = sides[s];
      if (side.prepare && !side.prepare())
        fail("preparing a run", side.name);
      if (options.drop_cache && !drop_page_cache()) {
        dropped = false;
        for (const std::string &file : options.files)
          drop_cache(file);
      }
      auto start = std::chrono::steady_clock::now();
      if (!side.run())
        fail("run " + std::to_string(i + 1), side.name);
      result.sides[s].seconds.push_back(seconds_since(start));
      if (side.check && !side.check(i))
        fail("the check after run " + std::to_string(i + 1), side.name);
    }

  printf("   %d runs per side, alternating which goes first; page cache %s\n", runs,
         !options.drop_cache ? "not dropped (nothing is read from a disk)"
         : dropped           ? "dropped before every run"
                             : "NOT dropped (not root): only the benchmark's files advised away");
  size_t width = 4;
  for (const Side &side : sides)
    width = std::max(width, side.name.size());
  for (size_t s = 0; s < n; s++) {
    Timings &t = result.sides[s];
    t.min = *std::min_element(t.seconds.begin(), t.seconds.end());
    t.max = *std::max_element(t.seconds.begin(), t.seconds.end());
    t.median = median(t.seconds);
    printf("   %-*s  min %10s  median %10s  max %10s", int(width), sides[s].name.c_str(), duration_text(t.min).c_str(),
           duration_text(t.median).c_str(), duration_text(t.max).c_str());
    if (options.units_per_run > 1)
      printf("   (median %s per %s)", duration_text(t.median / options.units_per_run).c_str(), options.unit);
    printf("\n");
  }
  for (size_t s = 1; s < n; s++) {
    double ratio = result.sides[0].median > 0 ? result.sides[s].median / result.sides[0].median : 0;
    result.ratios.push_back(ratio);
    printf("   ratio %s: %s/%s %.2f%s\n", title.c_str(), sides[s].name.c_str(), sides[0].name.c_str(), ratio,
           ratio < 1 ? "  (below 1.0: ours is slower)" : "");
  }
  fflush(stdout);
  return result;
}

bool copy_sparse(const std::string &from, const std::string &to) {
  std::string command = "cp --sparse=always '" + from + "' '" + to + "'";
  if (system(command.c_str()) != 0) {
    fprintf(stderr, "cannot copy %s to %s\n", from.c_str(), to.c_str());
    return false;
  }
  return true;
}

void print_runs(const Comparison &result, const std::vector<std::string> &names) {
  for (size_t s = 0; s < names.size() && s < result.sides.size(); s++) {
    printf("   runs %-16s", names[s].c_str());
    for (double seconds : result.sides[s].seconds)
      printf(" %.3f", seconds);
    printf("\n");
  }
  const std::vector<double> &ours = result.sides[0].seconds;
  for (size_t s = 1; s < names.size() && s < result.sides.size(); s++) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < result.sides[s].seconds.size(); i++)
      if (ours[i] > 0)
        ratios.push_back(result.sides[s].seconds[i] / ours[i]);
    printf("   paired ratio %s/%s (median of the rounds): %.2f\n", names[s].c_str(), names[0].c_str(),
           median(ratios));
  }
  fflush(stdout);
}

bool compare_after_warm_up(const std::string &title, const std::vector<Side> &sides, const CompareOptions &options,
                           Comparison *result) {
  for (const Side &side : sides) {
    bool ok = !side.prepare || side.prepare();
    drop_page_cache();
    if (!ok || !side.run()) {
      fprintf(stderr, "the untimed first run failed for %s\n", side.name.c_str());
      return false;
    }
  }
  Comparison comparison = compare(title, sides, options);
  std::vector<std::string> names;
  for (const Side &side : sides)
    names.push_back(side.name);
  print_runs(comparison, names);
  if (result)
    *result = comparison;
  return true;
}

} // namespace bench
