// The ingestion run: the reading loop, the seal, the interrupt.
#include "qv7/live/live.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"

namespace qv7::live {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

// SIGINT sets the flag (and cuts a blocking read short) while it lives; the
// previous disposition comes back afterwards, so an interrupt during the
// final seal ends the program as interrupted. A SIGINT that the parent set
// to be ignored stays ignored.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = 0;
    if (::sigaction(SIGINT, nullptr, &old_) != 0 || old_.sa_handler == SIG_IGN) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a read in progress returns EINTR
    installed_ = ::sigaction(SIGINT, &sa, nullptr) == 0;
  }
  ~InterruptGuard() { restore(); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  void restore() {
    if (installed_) ::sigaction(SIGINT, &old_, nullptr);
    installed_ = false;
  }

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// {:,.0f}
std::string grouped_rounded(double v) {
  std::string digits = fixed(v, 0);
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  if (digits.find_first_not_of("0123456789") != std::string::npos) return sign + digits;  // inf, nan
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return sign + out;
}

int64_t int_of(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end()) throw KeyError(key);
  if (!it->is_number_integer()) throw TypeError(std::string("'") + key + "' is not an integer");
  return it->get<int64_t>();
}

class Run {
 public:
  Run(const Settings& s, table::AppendableTable& t) : s_(s), t_(t) { t_batch_ = t0_ = seconds_now(); }

  // Adds one line; seals when the batch is due, unless `may_seal` is false.
  void add_line(std::string_view line, bool may_seal = true) {
    batch_ += line;
    ++lines_;
    if (may_seal && (lines_ >= s_.batch_lines || seconds_now() - t_batch_ >= s_.batch_secs)) seal();
  }

  // Seals the pending batch as one segment. An append cut short by an
  // interrupt leaves the batch pending, whole, for the final seal, whose
  // failure always ends the run with its error.
  void seal(bool final_seal = false) {
    if (lines_ == 0) return;
    Json rec;
    {
      TempFile f(".batch");
      f.write(batch_);
      f.close();
      try {
        rec = t_.append_csv(f.path());
      } catch (...) {
        if (final_seal || !g_interrupted) throw;
        return;  // the batch file goes with `f`
      }
    }
    const uint64_t in_bytes = batch_.size();
    total_rows_ += int_of(rec, "rows");
    total_in_ += in_bytes;
    total_out_ += int_of(rec, "bytes");
    if (!s_.quiet) {
      const double ratio = double(total_in_) / double(std::max<int64_t>(total_out_, 1));
      const double rate = double(total_rows_) / std::max(seconds_now() - t0_, 1e-9);
      print_stdout("\r  sealed seg " + std::to_string(int_of(rec, "id")) + ": " + grouped(total_rows_) +
                   " rows total, " + grouped(int64_t(total_in_)) + " -> " + grouped(total_out_) + " B (" +
                   fixed(ratio, 1) + "x), " + grouped_rounded(rate) + " rows/s, queryable NOW\n");
    }
    batch_.clear();
    lines_ = 0;
    t_batch_ = seconds_now();
  }

  int64_t total_rows() const { return total_rows_; }

 private:
  const Settings& s_;
  table::AppendableTable& t_;
  std::string batch_;  // the pending lines, concatenated as read
  int64_t lines_ = 0;
  double t_batch_ = 0, t0_ = 0;
  int64_t total_rows_ = 0, total_out_ = 0;
  uint64_t total_in_ = 0;
};

}  // namespace

table::AppendableTable run(const Settings& s, int in_fd) {
  table::AppendableTable t(s.table_dir, s.row_group);
  Run r(s, t);
  {
    InterruptGuard guard;
    std::string carry;  // a piece of a line still waiting for its line feed
    std::string chunk(1 << 16, '\0');
    while (!g_interrupted) {
      const ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IOError(errno_message(errno, "<stdin>"));
      }
      if (n == 0) break;
      std::string_view data(chunk.data(), size_t(n));
      while (!data.empty()) {
        // After an interrupt, what was already read joins the pending batch
        // unsealed; the final seal takes it with the rest.
        const bool may_seal = !g_interrupted;
        const size_t lf = data.find('\n');
        if (lf == std::string_view::npos) {
          carry += data;
          break;
        }
        if (carry.empty()) {
          r.add_line(data.substr(0, lf + 1), may_seal);
        } else {
          carry += data.substr(0, lf + 1);
          r.add_line(carry, may_seal);
          carry.clear();
        }
        data.remove_prefix(lf + 1);
      }
    }
    // A last piece without a line feed is a line too, and so is a piece
    // already read when an interrupt stopped the reading.
    if (!carry.empty()) r.add_line(carry, !g_interrupted);
    guard.restore();
  }
  r.seal(/*final_seal=*/true);
  if (!s.quiet) {
    auto segs = t.manifest.find("segments");
    if (segs == t.manifest.end()) throw KeyError("segments");
    print_stdout("\nstream ended: " + grouped(r.total_rows()) + " rows in " + std::to_string(segs->size()) +
                 " segment(s); chain verified: " + (t.verify_chain() ? "True" : "False") + "\n");
  }
  return t;
}

}  // namespace qv7::live
