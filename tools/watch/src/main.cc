/*
 * Drops the program name and passes the remaining arguments to watch_main.
 */
#include <string>
#include <vector>

#include "qv7/watch/watch.h"

int main(int argc, char** argv) { return qv7::watch::watch_main(std::vector<std::string>(argv + 1, argv + argc)); }
