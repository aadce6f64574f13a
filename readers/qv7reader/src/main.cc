/*
 * Passes the command line to reader_main and exits with its status.
 */
#include "qv7/reader/qv7reader.h"

int main(int argc, char** argv) { return qv7::reader::reader_main(argc, argv); }
