// The columnar OSM codec's benchmark command.
#include "qv7/osm2/bench.h"

int main(int argc, char** argv) { return qv7::osm2::bench_main(argc, argv); }
