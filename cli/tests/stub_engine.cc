// A stand-in feature engine: prints "engine: <n> words" and each word on a
// line of its own, and returns the status named by "--status N" among its
// words (0 otherwise). Initialisation fails when STUB_ENGINE_INIT_FAIL is
// set, to show a library that is present but cannot start.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int qv7_engine_init(char* err, size_t err_len) {
  if (std::getenv("STUB_ENGINE_INIT_FAIL")) {
    std::snprintf(err, err_len, "stub engine refuses to start");
    return 1;
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) int qv7_engine_cli(int argc, const char* const* argv) {
  std::printf("engine: %d words\n", argc);
  int status = 0;
  for (int i = 0; i < argc; ++i) {
    std::printf("[%s]\n", argv[i]);
    if (std::strcmp(argv[i], "--status") == 0 && i + 1 < argc) status = std::atoi(argv[i + 1]);
  }
  std::fflush(stdout);
  return status;
}
