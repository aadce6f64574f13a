// codec_tabular <file> [delimiter] [max_lines|-] [1|q|quoted|true]: the
// columnar codec's size benchmark (see qv7/tabular/bench.h).
#include <iostream>

#include "qv7/tabular/bench.h"

int main(int argc, char** argv) { return qv7::tabular::command_main(argc, argv, std::cout, std::cerr); }
