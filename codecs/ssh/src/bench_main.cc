// The SSH codec's benchmark command.
#include "qv7/ssh/bench.h"

int main(int argc, char** argv) { return qv7::ssh::bench_main(argc, argv); }
