// codec_log <input> [preset] [max_lines]: the log codec's size benchmark.
#include <iostream>

#include "qv7/log/bench.h"

int main(int argc, char** argv) { return qv7::log::command_main(argc, argv, std::cout, std::cerr); }
