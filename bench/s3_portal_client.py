#!/usr/bin/env python3
"""Load generator of bench/bench_s3_portal.sh: N keep-alive clients against
the S3 gateway on loopback.

  s3_portal_client.py get   PORT PATH CLIENTS SECONDS          whole-object GETs
  s3_portal_client.py range PORT PATH CLIENTS SECONDS SIZE LEN  random LEN-byte ranges
  s3_portal_client.py select PORT PATH BODY REPEATS             select latency

Prints "<requests/s> <MB/s>" for get and range, "<best seconds> <json>"
for select."""
import http.client
import json
import random
import sys
import threading
import time


def load(port, path, clients, seconds, size=0, length=0):
    stop = time.monotonic() + seconds
    counts = [0] * clients
    nbytes = [0] * clients

    def worker(i):
        rnd = random.Random(i)
        conn = http.client.HTTPConnection("127.0.0.1", port)
        while time.monotonic() < stop:
            headers = {}
            if length:
                start = rnd.randrange(0, max(1, size - length))
                headers["Range"] = "bytes=%d-%d" % (start, start + length - 1)
            conn.request("GET", path, headers=headers)
            r = conn.getresponse()
            body = r.read()
            if r.status not in (200, 206):
                raise SystemExit("status %d" % r.status)
            counts[i] += 1
            nbytes[i] += len(body)
        conn.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    dt = time.monotonic() - t0
    print("%.0f %.1f" % (sum(counts) / dt, sum(nbytes) / dt / 1e6))


def select(port, path, body, repeats):
    best, answer = None, None
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(repeats):
        t = time.monotonic()
        conn.request("POST", path, body=body.encode(), headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        data = r.read()
        dt = time.monotonic() - t
        if r.status != 200:
            raise SystemExit("status %d: %s" % (r.status, data[:200]))
        answer = json.loads(data)
        best = dt if best is None else min(best, dt)
    print("%.4f %s" % (best, json.dumps({"row_count": answer["row_count"], "stats": answer["stats"]})))


if __name__ == "__main__":
    mode, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "get":
        load(port, path, int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "range":
        load(port, path, int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]))
    else:
        select(port, path, sys.argv[4], int(sys.argv[5]))
