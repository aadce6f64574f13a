// codec_json2 [input] [preset] [max_lines]: the NDJSON shredder's size benchmark.
#include <iostream>

#include "qv7/json2/bench.h"

int main(int argc, char** argv) { return qv7::json2::command_main(argc, argv, std::cout, std::cerr); }
