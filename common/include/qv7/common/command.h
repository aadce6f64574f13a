// Shared entry of the small benchmark commands the codec libraries ship.
//
// Every such command ends the same way: 0 after a lossless round trip, 2
// when the round trip was not lossless, 1 after an error, which is printed
// as one line "error: <message>" on standard error. An ExitRequest ends the
// command with its status.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string_view>

namespace qv7 {

inline constexpr int kStatusLossless = 0;
inline constexpr int kStatusError = 1;
inline constexpr int kStatusMismatch = 2;

// Runs `body` (which returns whether the round trip was lossless) and turns
// its outcome into the exit status above.
int run_bench_command(const std::function<bool()>& body, std::ostream& out = std::cout,
                      std::ostream& err = std::cerr);

// A command-line word as a base-10 integer, with Python's int() grammar;
// otherwise ValueError "invalid literal for int() with base 10: '<word>'".
int64_t int_arg(std::string_view word);

// The optional words "[preset=9] [max_lines=0]" at argv[2] and argv[3] of
// the blob benchmark commands, read in that order with int_arg; a line
// count of 0 is no limit.
struct PresetAndLines {
  int64_t preset = 9;
  std::optional<int64_t> max_lines;
};
PresetAndLines preset_and_lines_args(int argc, char** argv);

}  // namespace qv7
