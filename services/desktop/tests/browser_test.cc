// The desktop page in headless Chromium, driven through the browser's
// remote debugging protocol over a pipe: a CSV is chosen in the file field,
// compressed, verified and made into an archive page; the container is then
// queried from the local pane and, served by nginx, from the remote pane.
// Screenshots of each step are saved in the build directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_process.h"
#include "test_util.h"

namespace qv7::desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv7::test::TempDir;

// The fixture checks this path before each test, and Browser executes it directly without a search
// of PATH.
const std::string kChromium = "/usr/bin/chromium";
const std::string kPlaces = std::string(QV7_TEST_DATA_DIR) + "/places.csv";

// Collects six bits per character and emits a byte whenever eight are there. Characters outside
// the alphabet, such as "=" or a line end, are skipped, and leftover bits at the end are dropped.
// "TWE=" has the values 19, 22 and 4: after two there are 12 bits, which give 77 ('M') and leave
// 4; the third makes 10, which give 97 ('a') and leave 2 unused.
std::string base64_decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = val(c);
    if (v < 0) continue;
    // The accumulator is not cleared between bytes. Old bits fall off the top of the unsigned
    // value, and the 0xFF mask below keeps them out of the output.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// One headless browser and one page of it, spoken to through
// --remote-debugging-pipe: JSON messages ended by a zero byte, commands on
// the browser's descriptor 3, answers and events on its descriptor 4.
class Browser {
 public:
  // Starts the browser and attaches to its first page. When the pipes cannot be made or no page is
  // found, session_ stays empty and ready() is false; a failed command throws out of the
  // constructor instead.
  explicit Browser(const std::string& profile) {
    int to[2], from[2];
    // Close-on-exec keeps the original pipe ends out of the browser. The copies dup2 makes on 3
    // and 4 do not carry the flag, so they survive the exec.
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    // The child either becomes the browser or leaves through _exit, which skips the exit handlers
    // and the stdio buffers it copied from the test process.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Moved out of the way first: a pipe end may already be 3 or 4.
      const int r = ::fcntl(to[0], F_DUPFD, 10), w = ::fcntl(from[1], F_DUPFD, 10);
      ::dup2(r, 3);
      ::dup2(w, 4);
      const int null = ::open("/dev/null", O_RDWR);
      const int log = ::open((profile + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(log >= 0 ? log : null, 2);
      const std::string dir = "--user-data-dir=" + profile;
      ::execl(kChromium.c_str(), kChromium.c_str(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--no-default-browser-check", "--remote-debugging-pipe", "--window-size=1100,900", dir.c_str(),
              "about:blank", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    // The child's ends had to be closed here first: while this process still held from[1], read()
    // would not report end of file when the browser exits.
    out_ = to[1];
    in_ = from[0];
    json targets = call("Target.getTargets", json::object());
    for (const auto& t : targets["targetInfos"])
      if (t["type"] == "page") {
        // With "flatten", messages for the page share this one pipe and are told apart by a
        // top-level sessionId, which call() adds.
        session_ = call("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}})["sessionId"];
        break;
      }
    if (!session_.empty()) {
      call("Page.enable", json::object(), session_);
      call("Runtime.enable", json::object(), session_);
    }
  }
  ~Browser() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    // The test for a positive pid matters: it is -1 when no child was started, and kill(-1) would
    // signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return !session_.empty(); }

  // Sends one command and waits for its answer (events in between are
  // dropped). Throws on a protocol error or after 60 s.
  json call(const std::string& method, const json& params, const std::string& session = "") {
    // Ids are not reused within one Browser, so a late answer to an earlier command cannot be
    // taken for this one's.
    const int id = ++next_id_;
    json msg{{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    // A pipe may take only part of a long message, so the rest, with its closing zero byte, is
    // sent in further rounds.
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(out_, text.data() + off, text.size() - off);
      if (n <= 0) throw std::runtime_error("browser pipe closed");
      off += size_t(n);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      size_t end;
      // Messages left over from an earlier read are handled before polling again; otherwise an
      // answer already in buf_ would wait for more traffic. What follows the matching answer stays
      // in buf_ for the next call.
      while ((end = buf_.find('\0')) != std::string::npos) {
        json m = json::parse(buf_.substr(0, end));
        buf_.erase(0, end + 1);
        if (m.contains("id") && m["id"] == id) {
          if (m.contains("error")) throw std::runtime_error(method + ": " + m["error"].dump());
          return m["result"];
        }
      }
      pollfd p{in_, POLLIN, 0};
      // The short timeout returns control to the outer loop, so the deadline is looked at about
      // five times a second even when the browser is silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("browser pipe closed");
      // One read may end in the middle of a message or hold several, so bytes are only collected
      // here and split at the zero bytes above.
      buf_.append(chunk, size_t(n));
    }
    throw std::runtime_error(method + ": no answer");
  }
  json page(const std::string& method, const json& params = json::object()) { return call(method, params, session_); }

  // The value of a script expression (promises awaited).
  json eval(const std::string& expr) {
    json r = page("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
    if (r.contains("exceptionDetails")) throw std::runtime_error("script: " + r["exceptionDetails"].dump());
    // An expression that yields undefined has no "value" in its result and comes back as JSON
    // null.
    return r["result"].value("value", json());
  }
  // Polls `expr` until it is true; false after `seconds`.
  bool wait_for(const std::string& expr, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      // The double negation makes a boolean of any value, so callers can pass a string such as
      // dataset.state, which counts as false while missing or empty. An expression that throws is
      // not retried: eval() raises it to the caller.
      if (eval("!!(" + expr + ")") == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Just after the navigate command the old page may still be loaded and complete, so the address
  // is compared as well. It must be written as the browser reports it, for example with the "/"
  // after the port. A failed ASSERT here leaves only this function, and the calling test goes on.
  void open(const std::string& url) {
    page("Page.navigate", {{"url", url}});
    ASSERT_TRUE(wait_for("document.readyState === 'complete' && location.href === " + json(url).dump()));
  }
  // Sets the value and fires just a change event, with no key or input events. Both strings pass
  // through json::dump(), which quotes and escapes them, so text with quotes or markup stays one
  // script literal.
  void type(const std::string& id, const std::string& text) {
    eval("(() => { const f = document.getElementById(" + json(id).dump() + "); f.value = " + json(text).dump() +
         "; f.dispatchEvent(new Event('change')); })()");
  }
  void click(const std::string& selector) {
    eval("document.querySelector(" + json(selector).dump() + ").click()");
  }
  std::string text(const std::string& id) {
    json v = eval("document.getElementById(" + json(id).dump() + ").textContent");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // A page script may not put a path into a file field, so this goes through the protocol. The
  // document is fetched anew each time, because node ids do not outlive a navigation.
  void choose_file(const std::string& selector, const std::string& path) {
    json doc = page("DOM.getDocument");
    json node = page("DOM.querySelector", {{"nodeId", doc["root"]["nodeId"]}, {"selector", selector}});
    page("DOM.setFileInputFiles", {{"files", {path}}, {"nodeId", node["nodeId"]}});
  }
  void screenshot(const std::string& name) {
    json r = page("Page.captureScreenshot", {{"format", "png"}});
    qv7::test::spit(std::string(QV7_TEST_BUILD_DIR) + "/" + name + ".png", base64_decode(r["data"]));
  }

 private:
  int pid_ = -1, out_ = -1, in_ = -1;
  int next_id_ = 0;
  // Bytes received but not yet handed out; kept from one call to the next.
  std::string buf_;
  std::string session_;
};

// Each line of a result area, in order.
std::vector<std::string> lines_of_area(Browser& b, const std::string& id) {
  // Takes the direct children only, so a table inside the area counts as one entry with all of its
  // text.
  json v = b.eval("Array.from(document.getElementById(" + json(id).dump() + ").children).map(e => e.textContent)");
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

class DesktopBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  }
};

TEST_F(DesktopBrowserTest, CompressQueryLocallyAndRemotelyAndBuildAPage) {
  TempDir t;
  const std::string out = t / "out";
  Desktop d({"--outdir", out});
  ASSERT_TRUE(d.running()) << d.banner();
  fs::copy_file(kPlaces, t / "places.csv");
  // Declared after the directory and the server and so destroyed before them: the browser is gone
  // before its profile is removed.
  Browser b(t / "profile");
  ASSERT_TRUE(b.ready());
  b.open(d.url("/"));
  // A complete document does not mean that the mode text is there yet, so it is awaited
  // separately.
  ASSERT_TRUE(b.wait_for("document.getElementById('mode').textContent !== ''"));
  EXPECT_EQ(b.text("mode"), "dev (no auth, loopback only)");
  EXPECT_EQ(b.eval("document.title"), "QV-7 Desktop");
  EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('p-local')).display"), "none");

  // Compress with the archive page option ticked.
  b.click("#pocket");
  b.choose_file("#file", t / "places.csv");
  // Waits for either outcome, so a failed compress shows up at once in the lines below instead of
  // using up the 120 seconds.
  ASSERT_TRUE(b.wait_for("document.getElementById('c-out').dataset.state === 'ok' || "
                         "document.getElementById('c-out').dataset.state === 'err'", 120));
  std::vector<std::string> lines = lines_of_area(b, "c-out");
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  const uint64_t in_bytes = fs::file_size(kPlaces), out_bytes = fs::file_size(out + "/places.csv.qv7");
  // The browser formats the expected sizes itself, so digit grouping follows its own locale. rfind
  // with position 0 can match only at the start, which makes it a prefix test; the ratio after " B
  // (" is left open.
  EXPECT_EQ(lines[0].rfind("\u2713 verified lossless \u2014 " + b.eval("(" + std::to_string(in_bytes) +
                                                                         ").toLocaleString()").get<std::string>() +
                               " \u2192 " +
                               b.eval("(" + std::to_string(out_bytes) + ").toLocaleString()").get<std::string>() +
                               " B (",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("x, codec qcolumnar, queryable)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], out + "/places.csv.qv7");
  EXPECT_EQ(lines[2].rfind("\u2713 pocket archive \u2014 ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(" B + in-browser engine)"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], out + "/places.csv.pocket.html");
  EXPECT_EQ(lines[4], "open it in any browser; nothing is uploaded");
  EXPECT_TRUE(fs::exists(out + "/places.csv.pocket.html"));
  b.screenshot("desktop_compress");

  // Query local: open the schema, then UID 100..200.
  b.click("[data-pane=p-local]");
  EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('p-compress')).display"), "none");
  // The query row stays hidden until a schema has been opened; it is checked again after that.
  EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('l-q')).display"), "none");
  b.type("l-path", out + "/places.csv.qv7");
  b.click("#l-open");
  ASSERT_TRUE(b.wait_for("document.getElementById('l-schema').dataset.state"));
  EXPECT_EQ(b.text("l-schema").rfind("{\"kind\":\"qcolumnar\",\"rows\":181,", 0), 0u) << b.text("l-schema");
  EXPECT_NE(b.eval("getComputedStyle(document.getElementById('l-q')).display"), "none");
  b.type("l-col", "UID");
  b.type("l-min", "100");
  b.type("l-max", "200");
  b.click("#l-run");
  ASSERT_TRUE(b.wait_for("document.getElementById('l-out').dataset.state"));
  const std::string proof = lines_of_area(b, "l-out").at(0);
  EXPECT_EQ(proof.rfind("\u2713 matched 20; skipped ", 0), 0u) << proof;
  EXPECT_NE(proof.find(" row-groups; read "), std::string::npos) << proof;
  EXPECT_NE(proof.find(" block bytes"), std::string::npos) << proof;
  // As many table rows as matches: the table has no heading row, and the first cell belongs to the
  // first match.
  EXPECT_EQ(b.eval("document.querySelectorAll('#l-out tr').length"), 20);
  EXPECT_EQ(b.eval("document.querySelector('#l-out tr td').textContent"), "112");
  b.screenshot("desktop_query_local");

  // Open bounds: an empty field and text that is no number travel as null.
  // The table shows the first 50 rows; the proof line counts all 180 (the
  // header line is no number).
  b.type("l-min", "");
  b.type("l-max", "many");
  b.click("#l-run");
  // dataset.state is still set from the query before, so it cannot tell when this one is done. The
  // row count can, as the old table had 20 rows.
  ASSERT_TRUE(b.wait_for("document.querySelectorAll('#l-out tr').length === 50"));
  EXPECT_EQ(lines_of_area(b, "l-out").at(0).rfind("\u2713 matched 180; ", 0), 0u) << lines_of_area(b, "l-out").at(0);

  // Markup in a server's text is shown as text.
  b.type("l-path", "<img src=x onerror=\"document.title='owned'\">.qv7");
  b.click("#l-open");
  // The state left by the earlier successful open is not empty either, so the wait names 'err'.
  ASSERT_TRUE(b.wait_for("document.getElementById('l-schema').dataset.state === 'err'"));
  EXPECT_EQ(b.text("l-schema"), "<img src=x onerror=\"document.title='owned'\">.qv7");
  EXPECT_EQ(b.eval("document.querySelectorAll('#l-schema img').length"), 0);
  EXPECT_EQ(b.eval("document.title"), "QV-7 Desktop");
  // The earlier query row stays, and the other tabs kept their results.
  EXPECT_NE(b.eval("getComputedStyle(document.getElementById('l-q')).display"), "none");

  // Query remote through nginx.
  if (nginx_binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs nginx-light)";
  Nginx nginx(t / "nginx");
  ASSERT_TRUE(nginx.running());
  // The same container as in the local pane, so the same range must again match 20 rows.
  fs::copy_file(out + "/places.csv.qv7", nginx.www("places.qv7"));
  b.click("[data-pane=p-remote]");
  b.type("r-url", nginx.url("places.qv7"));
  b.click("#r-open");
  ASSERT_TRUE(b.wait_for("document.getElementById('r-schema').dataset.state"));
  EXPECT_NE(b.text("r-schema").find("\u2014 header fetched: "), std::string::npos) << b.text("r-schema");
  // The column goes by index here, as a remote query does not resolve names such as UID.
  b.type("r-col", "0");
  b.type("r-min", "100");
  b.type("r-max", "200");
  b.click("#r-run");
  ASSERT_TRUE(b.wait_for("document.getElementById('r-out').dataset.state"));
  const std::string remote_proof = lines_of_area(b, "r-out").at(0);
  EXPECT_EQ(remote_proof.rfind("\u2713 matched 20; skipped ", 0), 0u) << remote_proof;
  EXPECT_NE(remote_proof.find(" row-groups; fetched "), std::string::npos) << remote_proof;
  EXPECT_NE(remote_proof.find(" range-GETs"), std::string::npos) << remote_proof;
  EXPECT_EQ(b.eval("document.querySelectorAll('#r-out tr').length"), 20);
  b.screenshot("desktop_query_remote");

  b.click("[data-pane=p-compress]");
  EXPECT_EQ(lines_of_area(b, "c-out").size(), 5u);  // switching tabs keeps results
}

TEST_F(DesktopBrowserTest, KeyModeAsksForTheKeyAndRemembersIt) {
  TempDir t;
  Desktop d({"--outdir", t / "out", "--key", "open-sesame"});
  ASSERT_TRUE(d.running()) << d.banner();
  qv7::test::spit(t / "small.csv", "id,v\n1,2\n3,4\n");
  Browser b(t / "profile");
  ASSERT_TRUE(b.ready());
  b.open(d.url("/"));
  ASSERT_TRUE(b.wait_for("document.getElementById('mode').textContent === 'key'"));

  // A drop that carries no file does nothing.
  b.eval("(() => { const dt = new DataTransfer(); dt.setData('text/plain', 'just text');"
         " document.getElementById('drop').dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true,"
         " cancelable: true})); })()");
  // Nothing signals that a drop was ignored, so the page gets a moment in which a wrong upload
  // would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b.text("c-out"), "");

  // A refused compress shows only its error, also with the page option on.
  b.click("#pocket");
  b.choose_file("#file", t / "small.csv");
  ASSERT_TRUE(b.wait_for("document.getElementById('c-out').dataset.state === 'err'"));
  // The whole list is compared: a second line would mean that the page step ran, or reported,
  // after the refused compress.
  EXPECT_EQ(lines_of_area(b, "c-out"), std::vector<std::string>{"missing or invalid QV-7 key"});
  EXPECT_EQ(b.eval("getComputedStyle(document.querySelector('#c-out div')).color"), "rgb(248, 81, 73)");
  b.screenshot("desktop_key_refused");

  b.type("key", "open-sesame");
  // A different address from the first, so open() cannot be satisfied by the page already loaded.
  // The query is split off before routing, and the server still sends the same page.
  b.open(d.url("/?again"));
  EXPECT_EQ(b.eval("document.getElementById('key').value"), "open-sesame");
  b.choose_file("#file", t / "small.csv");
  ASSERT_TRUE(b.wait_for("document.getElementById('c-out').dataset.state === 'ok'"));
  EXPECT_EQ(lines_of_area(b, "c-out").at(1), t / "out/small.csv.qv7");

  // A name a header cannot carry as it is travels percent-encoded.
  qv7::test::spit(t / "caf\xC3\xA9 \xE2\x9C\x93.csv", "id,v\n1,2\n");
  b.choose_file("#file", t / "caf\xC3\xA9 \xE2\x9C\x93.csv");
  // The area still shows 'ok' for small.csv, so the wait looks for a piece of the new name.
  ASSERT_TRUE(b.wait_for("document.getElementById('c-out').textContent.includes('%C3%A9')"));
  // The encoded form is not turned back: it is also the name in the output path.
  EXPECT_EQ(lines_of_area(b, "c-out").at(1), t / "out/caf%C3%A9%20%E2%9C%93.csv.qv7");
}

}  // namespace
}  // namespace qv7::desktop::test
