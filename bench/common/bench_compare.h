// Side-by-side timing: our side and one or more references run the same
// work several times, in alternating order, each run from a dropped page
// cache, and the medians are compared.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

// One side of a comparison.  `run` is the timed work; `prepare` (untimed,
// before the page cache is dropped) puts the data back the way every run
// starts from; `check` (untimed, after the run) judges what the run left.
// Any of them answering false ends the program.
struct Side {
  std::string name;
  std::function<bool()> run;
  std::function<bool()> prepare = {};
  std::function<bool(int run_index)> check = {};
};

struct Timings {
  std::vector<double> seconds; // in the order they were run
  double min = 0, median = 0, max = 0;
};

struct CompareOptions {
  // Runs per side; fewer than five is raised to five.  BENCH_RUNS in the
  // environment raises it further.
  int runs = 5;
  // Drop the page cache before every run (root: the whole page cache; as
  // anyone else only `files` are written back and advised away, and the
  // output says so).  Off only where nothing is read from a disk.
  bool drop_cache = true;
  std::vector<std::string> files;
  // Units of work per run: when above one, times per unit are printed too.
  double units_per_run = 1;
  const char *unit = "run";
};

struct Comparison {
  std::vector<Timings> sides;  // as given: ours first
  std::vector<double> ratios;  // reference median / our median, per reference
};

// Runs `sides` (ours first, then the references) as described above, run i
// starting with side i mod n so that each side goes first in turn, and
// prints min, median and max of every side and, for each reference, the
// ratio of the medians reference/ours (above 1: ours is faster), as
//   "ratio <title>: <reference>/<ours> <value>"
Comparison compare(const std::string &title, const std::vector<Side> &sides, const CompareOptions &options = {});

// Writes every dirty page back and drops the whole page cache.  Only root
// can; answers false (after saying so once on stderr) for anyone else.
bool drop_page_cache();

// Copies `from` over `to` keeping holes (cp --sparse=always); false after
// printing why.
bool copy_sparse(const std::string &from, const std::string &to);

// Median of `values` (the mean of the middle two for an even count).
double median(std::vector<double> values);

// Prints every run's time, per side (named by `names`, ours first), in the
// order the runs were made; and for each reference the median of the
// ratios reference/ours of the runs made in the same round (one after the
// other), which a slow spell of a shared disk touches on both sides alike.
void print_runs(const Comparison &result, const std::vector<std::string> &names);

// One untimed run of each side first (prepared, from a dropped page cache),
// then compare() and print_runs(): for work whose first run after its data
// was made is slowed by the disk still writing that data.  False (after
// saying so) when an untimed run fails.
bool compare_after_warm_up(const std::string &title, const std::vector<Side> &sides, const CompareOptions &options,
                           Comparison *result = nullptr);

} // namespace bench
