// Ranged GET load against one URL path on a loopback HTTP server: THREADS
// threads, each sending "GET <path>" with a "Range: bytes=a-b" of LEN bytes
// at a pseudo-random offset below TOTAL, one request per connection, for
// SECONDS. Prints "<requests/s> <MB/s> <errors>".
//
// Usage: range_load PORT PATH TOTAL LEN THREADS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// main sets these before it starts the first thread and the workers just read them, so they need
// no lock.
static int port;
static const char* path;
static uint64_t total, len;
static double seconds;

// One per thread, so the counters need no atomics; seed is that thread's own rand_r state.
struct result {
  uint64_t requests, bytes, errors;
  unsigned seed;
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void* worker(void* arg) {
  struct result* r = arg;
  char req[1024], buf[1 << 16];
  const double end = now() + seconds;
  while (now() < end) {
    // Two draws are combined so that offsets can pass the range of a single one. With TOTAL 1000
    // and LEN 100 the modulo gives starts 0 to 899, so the last byte asked for is at most 998.
    uint64_t start = total > len ? ((uint64_t)rand_r(&r->seed) * 65536u + rand_r(&r->seed)) % (total - len) : 0;
    // The read loop below runs until end of stream, hence the request for Connection: close.
    int n = snprintf(req, sizeof req,
                     "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=%llu-%llu\r\nConnection: close\r\n\r\n", path,
                     (unsigned long long)start, (unsigned long long)(start + len - 1));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 || write(fd, req, (size_t)n) != n) {
      r->errors++;
      close(fd);
      continue;
    }
    uint64_t got = 0;
    ssize_t k;
    int ok = 0;
    while ((k = read(fd, buf, sizeof buf)) > 0) {
      // In "HTTP/1.1 206" the status begins at byte 9. The test applies to the first read, and a
      // plain 200 counts as an error.
      if (got == 0 && k > 12 && memcmp(buf + 9, "206", 3) == 0) ok = 1;
      // Header bytes are counted along with the body.
      got += (uint64_t)k;
    }
    close(fd);
    if (ok) {
      r->requests++;
      r->bytes += got;
    } else {
      r->errors++;
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: range_load PORT PATH TOTAL LEN THREADS SECONDS\n");
    return 2;
  }
  port = atoi(argv[1]);
  path = argv[2];
  total = strtoull(argv[3], NULL, 10);
  len = strtoull(argv[4], NULL, 10);
  int threads = atoi(argv[5]);
  seconds = atof(argv[6]);
  pthread_t* t = calloc((size_t)threads, sizeof *t);
  struct result* r = calloc((size_t)threads, sizeof *r);
  double t0 = now();
  for (int i = 0; i < threads; i++) {
    // Fixed, distinct seeds repeat the same offset sequence per thread from run to run.
    r[i].seed = 12345u + (unsigned)i;
    pthread_create(&t[i], NULL, worker, &r[i]);
  }
  uint64_t req = 0, bytes = 0, err = 0;
  for (int i = 0; i < threads; i++) {
    pthread_join(t[i], NULL);
    req += r[i].requests;
    bytes += r[i].bytes;
    err += r[i].errors;
  }
  // Taken after the joins, so requests that end past SECONDS are divided by the time really spent.
  double dt = now() - t0;
  printf("%.0f %.1f %llu\n", req / dt, bytes / dt / 1e6, (unsigned long long)err);
  return 0;
}
