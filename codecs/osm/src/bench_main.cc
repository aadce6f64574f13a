// The OSM XML codec's benchmark command.
#include "qv7/osm/bench.h"

int main(int argc, char** argv) { return qv7::osm::bench_main(argc, argv); }
