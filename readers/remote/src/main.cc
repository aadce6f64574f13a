// qv7remote: one query against a container behind an HTTP(S) URL.
#include "qv7/remote/remote_qv7.h"

int main(int argc, char** argv) { return qv7::remote::remote_main(argc, argv); }
