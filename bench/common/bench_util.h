// Helpers every benchmark program needs: wall time, sparse image files and
// holes punched in them, the page cache, shell commands and the folder the
// images go in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace bench {

// Seconds of wall time since `start`.
double seconds_since(std::chrono::steady_clock::time_point start);

// Creates (or truncates) `path` as a sparse file of `size` bytes and answers
// it open for reading and writing; -1 after printing why.
int create_image(const std::string &path, uint64_t size);

// The same, closed again; a failure ends the program.
void make_sparse(const std::string &path, uint64_t size);

// Writes `path`'s dirty pages and drops its pages from the page cache, so
// what is timed next reads from the disk.
void drop_cache(const std::string &path);

// Punches `length` bytes at `offset` out of `path` (its size kept), so what
// is timed next writes into a hole; false after printing why.
bool punch_hole(const std::string &path, uint64_t offset, uint64_t length);

// fdatasync of `path`: what was written to it is on the disk.
bool synchronise(const std::string &path);

// What `command` (run by the shell) writes to its standard output.
std::string command_output(const std::string &command);

// argv[index] when given, else $TMPDIR, else /tmp.
std::string folder_argument(int argc, char **argv, int index);

} // namespace bench
