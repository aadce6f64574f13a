// codec_json3 [input] [preset] [max_lines]: the NDJSON codec's size benchmark.
#include <iostream>

#include "qv7/json3/bench.h"

int main(int argc, char** argv) { return qv7::json3::command_main(argc, argv, std::cout, std::cerr); }
