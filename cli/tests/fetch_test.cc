// qv7 fetch against a small HTTP server of the test's own on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "loopback_server.h"
#include "test_util.h"

namespace qv7::test {
namespace {

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    body_ = slurp(data_path("Apache_2k.log"));
    using S = LoopbackServer;
    const std::string b = body_;
    server_.on("/data.log", [b](int fd, const std::string&) {
      S::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(b.size()) +
                          "\r\nConnection: close\r\n\r\n" + b);
    });
    server_.on("/nolength", [b](int fd, const std::string&) {
      S::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b);
    });
    server_.on("/chunked.log", [b](int fd, const std::string&) {
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      for (size_t i = 0; i < b.size(); i += 7000) {
        std::string piece = b.substr(i, 7000);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
        out += len + piece + "\r\n";
      }
      S::send_all(fd, out + "0\r\n\r\n");
    });
    server_.on("/cut.log", [b](int fd, const std::string&) {
      S::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\nConnection: close\r\n\r\n" +
                          b.substr(0, b.size() / 2));
    });
    server_.on("/cutchunk.log", [b](int fd, const std::string&) {
      std::string piece = b.substr(0, 5000);
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
      S::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(len) +
                          piece + "\r\n");
    });
    server_.on("/stall.log", [this, b](int fd, const std::string&) {
      S::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" +
                          b.substr(0, 1000));
      server_.stall(30);
    });
    server_.on("/silent.log", [this](int, const std::string&) { server_.stall(30); });
    server_.on("/moved", [this](int fd, const std::string&) {
      S::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + server_.url("/data.log", "localhost") +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    server_.on("/to-file", [](int fd, const std::string&) {
      S::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
  }

  RunResult fetch(const std::vector<std::string>& args) {
    std::vector<std::string> words{"fetch"};
    words.insert(words.end(), args.begin(), args.end());
    return run_qv7(words, {"QV7_FETCH_TIMEOUT=2"});
  }

  // The container decodes to exactly the served body.
  void expect_round_trip(const std::string& container) {
    RunResult r = run_qv7({"decompress", container, dir_ / "back"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(slurp(dir_ / "back") == body_);
  }

  std::string body_;
  LoopbackServer server_;
  TempDir dir_;
};

TEST_F(FetchTest, StreamsEveryWellFormedBody) {
  for (const char* path : {"/data.log", "/nolength", "/chunked.log", "/moved"}) {
    SCOPED_TRACE(path);
    const std::string out = dir_ / "out.qv7";
    RunResult r = fetch({server_.url(path), out, "log"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("[fetch] streaming " + server_.url(path) + "\n        -> " + out +
                              "   (codec=log; raw plaintext never stored)\n",
                          0),
              0u)
        << r.out;
    expect_round_trip(out);
    EXPECT_EQ(dir_.list(), (std::vector<std::string>{"back", "out.qv7"}));
    std::remove(out.c_str());
  }
  // The request carries exactly the ingest's headers.
  const std::string head = server_.requests().front();
  EXPECT_NE(head.find("User-Agent: qv7-fetch/1.0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept-Encoding: identity\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept: "), std::string::npos) << head;
}

TEST_F(FetchTest, BufferedRoadSpillsBesideTheOutputAndRemovesIt) {
  const std::string out = dir_ / "out.qv7";
  // A stale spill file, even a link, is replaced, never written through.
  spit(dir_ / "target", "keep me");
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (out + ".rawtmp").c_str()), 0);
  RunResult r = fetch({server_.url("/data.log"), out, "log", "--buffer"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[fetch] codec 'log' is not line-streamable; downloading to a temp file"), std::string::npos);
  EXPECT_NE(r.out.find("[fetch] downloaded 171,239 bytes; compressing\u2026\n"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(dir_ / "target"), "keep me");
  EXPECT_FALSE(exists(out + ".rawtmp"));
  expect_round_trip(out);
}

TEST_F(FetchTest, AutoTakesTheCodecFromThePathOrSelectsAfterSpilling) {
  const std::string out = dir_ / "out.qv7";
  RunResult r = fetch({server_.url("/chunked.log"), out});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(codec=log; raw plaintext never stored)"), std::string::npos) << r.out;
  expect_round_trip(out);
  std::remove(out.c_str());

  // No extension and no Content-Type: spilled, then auto-selected.
  r = fetch({server_.url("/nolength"), out});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("[fetch] codec 'auto' is not line-streamable; downloading to a temp file, compressing, "
                        "then deleting it (raw plaintext is on disk only transiently).\n"
                        "[fetch] downloaded 171,239 bytes; compressing\u2026\n"
                        "[auto] selected codec: log\n",
                        0),
            0u)
      << r.out;
  EXPECT_FALSE(exists(out + ".rawtmp"));
  expect_round_trip(out);
}

TEST_F(FetchTest, OpenFailuresReportTheUrlAndStatusOne) {
  struct Case {
    std::string url;
    std::string kind;
  };
  const Case cases[] = {
      {server_.url("/missing.log"), "(HTTPError: HTTP Error 404: Not Found)"},
      {server_.url("/silent.log"), "(TimeoutError: "},
      {server_.url("/to-file"), "(URLError: "},
      {"file:///etc/passwd", "(URLError: unknown url type: file:///etc/passwd)"},
      {"http://127.0.0.1:1/x.log", "(URLError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RunResult r = fetch({c.url, dir_ / "out.qv7", "log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: could not open " + c.url + " " + c.kind, 0), 0u) << r.err;
    EXPECT_TRUE(dir_.list().empty());
  }
}

TEST_F(FetchTest, CutOrStalledBodiesFailWithoutAContainer) {
  for (const char* path : {"/cut.log", "/cutchunk.log", "/stall.log"}) {
    for (bool buffer : {false, true}) {
      SCOPED_TRACE(std::string(path) + (buffer ? " buffered" : " streamed"));
      std::vector<std::string> args{server_.url(path), dir_ / "out.qv7", "log"};
      if (buffer) args.push_back("--buffer");
      RunResult r = fetch(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("error: "), std::string::npos);
      EXPECT_TRUE(dir_.list().empty()) << r.out;
    }
  }
}

TEST_F(FetchTest, CredentialsAreMaskedAndNotForwarded) {
  const std::string url = "http://alice:s3cret@127.0.0.1:" + server_.url("/moved").substr(17);
  const std::string out = dir_ / "out.qv7";
  RunResult r = fetch({url, out, "log"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[fetch] streaming http://***@127.0.0.1:"), std::string::npos) << r.out;
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].find("Authorization: Basic"), std::string::npos);
  EXPECT_EQ(reqs[1].find("Authorization"), std::string::npos) << reqs[1];

  r = fetch({"http://bob:pw@127.0.0.1:1/x.log", out, "log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: could not open http://***@127.0.0.1:1/x.log (URLError: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace qv7::test
