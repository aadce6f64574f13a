// The qv7-optimize program and "qv7 optimize", driven from outside: report
// lines, exit statuses, column files and what is left on disk after a failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "qv7/optimize/optimize.h"
#include "test_util.h"

namespace qv7::optimize {
namespace {

using test::run;
using test::RunResult;
using test::slurp;
using test::spit;
using test::TempDir;

std::string program() { return std::string(QV7_BIN_DIR) + "/qv7-optimize"; }
RunResult opt(const std::vector<std::string>& args) { return run(program(), args); }

// One decimal per line with a closing newline, the form decompress writes, so the result serves
// both as input and as expected output.
std::string text_of(const Column& x) {
  std::string s;
  for (int64_t v : x) s += std::to_string(v) + "\n";
  return s;
}

// A hand-made NPY file: `descr`, Fortran order or not, shape text, raw data.
std::string npy(const std::string& descr, bool fortran, const std::string& shape, const std::string& data) {
  std::string h = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                  ", 'shape': " + shape + ", }";
  // Pads so that the 10-byte preamble, the header text and its newline end on a multiple of 64.
  // With 60 characters, 71 % 64 is 7, so 57 spaces are added and 10 + 117 + 1 = 128. A header that
  // already fits gets 64 more spaces.
  h.append(64 - (10 + h.size() + 1) % 64, ' ');
  h += '\n';
  // The explicit length keeps the NUL that ends the version 1.0 marker; without it the string
  // would stop one byte early.
  std::string out("\x93NUMPY\x01\x00", 8);
  // Little-endian 16-bit header length, taken after padding so that it counts the spaces and the
  // newline.
  out += static_cast<char>(h.size() & 0xFF);
  out += static_cast<char>(h.size() >> 8);
  return out + h + data;
}

// Copies the values' in-memory bytes, so the "<" descriptors used below rely on a little-endian
// host.
template <class T>
std::string raw(std::initializer_list<T> vals, bool big_endian = false) {
  std::string out;
  for (T v : vals) {
    std::string b(reinterpret_cast<const char*>(&v), sizeof v);
    // Reverses the bytes inside one element; the order of the elements stays as given.
    if (big_endian) b = std::string(b.rbegin(), b.rend());
    out += b;
  }
  return out;
}

// No arguments print the usage with status 0. An unknown word prints the same text with status 1,
// and both a capitalised command and an empty string count as unknown.
TEST(OptimizeCli, UsageAndCommandWords) {
  const RunResult none = opt({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, std::string(USAGE) + "\n");
  EXPECT_NE(none.out.find("CLI:  qv7-optimize compress  in.npy  out.qv7o  [--bound 0.01]\n"), std::string::npos);
  for (const char* w : {"Compress", "frobnicate", ""}) {
    const RunResult r = opt({w});
    EXPECT_EQ(r.status, 1) << w;
    EXPECT_EQ(r.out, none.out);
  }
  // A missing operand is reported on stderr in the wording of a Python exception.
  const RunResult missing = opt({"verify"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "IndexError: list index out of range\n");
}

TEST(OptimizeCli, LosslessCompressVerifyDecompress) {
  TempDir dir;
  Column x;
  for (int i = 0; i < 3000; ++i) x.push_back(100000 + 25 * i + (i % 7));
  // Both ends of the int64 range, then 2^53 + 1, which a double cannot hold: parsing integers
  // through floating point would change these values.
  x.push_back(INT64_MAX);
  x.push_back(INT64_MIN);
  x.push_back(9007199254740993);
  spit(dir / "col.csv", "# a column\n" + text_of(x) + "\n");
  // The trailing words are not options of compress, and the run must succeed regardless.
  const RunResult c = opt({"compress", dir / "col.csv", dir / "c.qv7o", "--ignored", "word"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string blob = slurp(dir / "c.qv7o");
  // The chosen method and codec are read back from the container, so the expected report line does
  // not depend on which pair the search prefers.
  const auto meta = decompress_column(blob).second;
  EXPECT_EQ(c.out, "wrote " + (dir / "c.qv7o") + "  " + std::to_string(blob.size()) + " bytes  method=" +
                       meta.method + " codec=" + meta.codec + " mode=lossless\n");
  // The threads the search uses never change its choice.
  for (const char* w : {"0", "3"}) {
    // The third argument of run sets environment variables for the child process, here the worker
    // count.
    const RunResult again =
        run(program(), {"compress", dir / "col.csv", dir / "w.qv7o"}, {std::string("QV7_ENCODE_WORKERS=") + w});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(slurp(dir / "w.qv7o"), blob) << w;
  }
  const RunResult bad = run(program(), {"compress", dir / "col.csv", dir / "w.qv7o"}, {"QV7_ENCODE_WORKERS=many"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "ValueError: QV7_ENCODE_WORKERS must be an integer, not 'many'\n");
  const RunResult v = opt({"verify", dir / "c.qv7o", "extra"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "OK  integrity verified  " + std::to_string(x.size()) + " values  " + repr(meta) + "\n");
  // decompress takes no notice of "--bound": the report still says lossless and the text comes
  // back exactly.
  const RunResult d = opt({"decompress", dir / "c.qv7o", dir / "back.txt", "--bound", "0.5"});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out, "wrote " + (dir / "back.txt") + "  " + std::to_string(x.size()) + " values  (" + meta.method +
                       "/" + meta.codec + ", lossless)\n");
  EXPECT_EQ(slurp(dir / "back.txt"), text_of(x));
  // ".npy" names get an array, any other spelling text.
  ASSERT_EQ(opt({"decompress", dir / "c.qv7o", dir / "back.npy"}).status, 0);
  EXPECT_EQ(load_npy(slurp(dir / "back.npy")), x);
  EXPECT_EQ(slurp(dir / "back.npy").substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // Taking away 8 bytes per value leaves the header, whose size must be a multiple of 64.
  EXPECT_EQ((slurp(dir / "back.npy").size() - x.size() * 8) % 64, 0u);
  ASSERT_EQ(opt({"decompress", dir / "c.qv7o", dir / "BACK.NPY"}).status, 0);
  EXPECT_EQ(slurp(dir / "BACK.NPY"), text_of(x));
}

TEST(OptimizeCli, BoundedReportsAndCertificate) {
  TempDir dir;
  Column x;
  // The cast cuts toward zero, so the values run from -999 to 999, an inclusive span of 1999.
  for (int i = 0; i < 2000; ++i) x.push_back(static_cast<int64_t>(1000 * std::sin(i / 30.0)));
  spit(dir / "s.txt", text_of(x));
  // The first "--bound" wins: " 1e-2 " is read as 0.01 despite its spaces, while the later 0 would
  // have made the run lossless.
  const RunResult c = opt({"compress", dir / "s.txt", dir / "b.qv7o", "--bound", " 1e-2 ", "--bound", "0"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string blob = slurp(dir / "b.qv7o");
  const Certificate cert = bound_certificate(blob);
  const auto meta = decompress_column(blob).second;
  EXPECT_EQ(meta.mode, "bounded");
  // A step of 39 is 2 * 19 + 1, so the nearest multiple is at most 19 away.
  EXPECT_EQ(meta.max_abs_error, 19);  // span 1999 * 0.02 = 39.98 -> step 39
  // The report shows the first 16 characters of the certificate hash; verify below prints the
  // whole certificate.
  EXPECT_EQ(c.out, "wrote " + (dir / "b.qv7o") + "  " + std::to_string(blob.size()) + " bytes  method=" +
                       meta.method + " codec=" + meta.codec + " mode=bounded max_err=19\ncertificate: " +
                       cert.certificate_sha256.substr(0, 16) + " ...\n");
  const RunResult v = opt({"verify", dir / "b.qv7o"});
  EXPECT_EQ(v.out, "OK  integrity verified  2000 values  " + repr(meta) + "\nbound certificate: " + repr(cert) + "\n");
  // A zero or negative bound selects lossless mode, and then no certificate line appears.
  for (const char* b : {"0", "-1"}) {
    const RunResult l = opt({"compress", dir / "s.txt", dir / "l.qv7o", "--bound", b});
    ASSERT_EQ(l.status, 0);
    EXPECT_NE(l.out.find(" mode=lossless\n"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("certificate"), std::string::npos);
  }
}

TEST(OptimizeCli, LoadsTextRawAndNpyColumns) {
  TempDir dir;
  // Fractions are cut toward zero, so 1.9 gives 1 and -1.9 gives -1. Integers in text keep full
  // 64-bit precision, raw .bin bytes are unsigned (FF is 255), and a uint64 keeps its bit pattern,
  // so UINT64_MAX becomes -1. Shape () holds one value and shape (0,) none.
  struct Case {
    std::string name, bytes;
    Column want;
  } cases[] = {
      {"a.csv", "1.9,-1.9\n3,4\n", {1, -1, 3, 4}},
      {"b.txt", " 9223372036854775807 , -9223372036854775808\n\n# c\n9007199254740993,1e3 # n\n",
       {INT64_MAX, INT64_MIN, 9007199254740993, 1000}},
      {"c.bin", std::string("\x00\xff\x7f", 3), {0, 255, 127}},
      {"d.npy", npy("<i8", false, "(3,)", raw<int64_t>({-5, INT64_MAX, 9007199254740993})),
       {-5, INT64_MAX, 9007199254740993}},
      {"e.npy", npy("<u8", false, "(2,)", raw<uint64_t>({UINT64_MAX, 7})), {-1, 7}},
      {"f.npy", npy("<f8", false, "(3,)", raw<double>({2.9, -2.9, 1e15})), {2, -2, 1000000000000000}},
      {"g.npy", npy(">i4", false, "(2, 2)", raw<int32_t>({1, -2, 3, 4}, true)), {1, -2, 3, 4}},
      // Stored column by column, read in row-major order of the logical indices.
      {"h.npy", npy("<i2", true, "(2, 3)", raw<int16_t>({1, 4, 2, 5, 3, 6})), {1, 2, 3, 4, 5, 6}},
      {"i.npy", npy("|b1", false, "(3,)", std::string("\x01\x00\x01", 3)), {1, 0, 1}},
      {"j.npy", npy("<f4", false, "()", raw<float>({-7.5f})), {-7}},
      {"k.npy", npy("|u1", false, "(0,)", ""), {}},
  };
  for (const Case& c : cases) {
    spit(dir / c.name, c.bytes);
    // Each input gets its own output name, so a container left by an earlier case cannot satisfy a
    // later check.
    const RunResult r = opt({"compress", dir / c.name, dir / (c.name + ".qv7o")});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(decompress_column(slurp(dir / (c.name + ".qv7o"))).first, c.want) << c.name;
  }
}

TEST(OptimizeCli, BadInputsFailWithoutTouchingTheOutput) {
  TempDir dir;
  // The output path already holds a file, so a run that truncates or replaces it before failing is
  // noticed.
  spit(dir / "old.qv7o", "previous contents");
  // err_start is a prefix, since some messages go on with details. The rows cover malformed text,
  // values outside int64 (9223372036854775808.5 lies just above its maximum), an unsupported
  // complex type, a header claiming 10^12 values over 8 bytes of data, and bad or missing bounds.
  struct Case {
    std::string name, bytes;
    std::vector<std::string> extra;
    std::string err_start;
  } cases[] = {
      {"ws.txt", "1 2 3\n", {}, "ValueError: could not convert string to float: '1 2 3'"},
      {"rag.csv", "1,2\n3\n", {}, "ValueError: the number of columns changed"},
      {"big.csv", "9223372036854775808.5\n", {}, "ValueError: value"},
      {"nan.csv", "nan\n", {}, "ValueError: value"},
      {"cplx.npy", npy("<c16", false, "(1,)", std::string(16, '\0')), {}, "ValueError: not a readable NPY array"},
      {"short.npy", npy("<i8", false, "(1000000000000,)", raw<int64_t>({1})), {}, "ValueError: not a readable NPY"},
      {"ok.txt", "1\n2\n", {"--bound", "lots"}, "ValueError: could not convert string to float: 'lots'"},
      {"ok2.txt", "1\n2\n", {"--bound", "inf"}, "OverflowError:"},
      {"ok3.txt", "1\n2\n", {"--bound"}, "IndexError: list index out of range"},
  };
  for (const Case& c : cases) {
    spit(dir / c.name, c.bytes);
    std::vector<std::string> args{"compress", dir / c.name, dir / "old.qv7o"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = opt(args);
    EXPECT_EQ(r.status, 1) << c.name;
    // rfind with position 0 can match at the start alone, which makes this a starts-with test.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(dir / "old.qv7o"), "previous contents") << c.name;
  }
  // The nine inputs and the old output, in sorted order: a temporary file left behind by a failed
  // run would show up here.
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"big.csv", "cplx.npy", "nan.csv", "ok.txt", "ok2.txt", "ok3.txt",
                                                  "old.qv7o", "rag.csv", "short.npy", "ws.txt"}));
}

TEST(OptimizeCli, DamagedContainersAreRefused) {
  TempDir dir;
  spit(dir / "x.txt", "5\n6\n7\n");
  ASSERT_EQ(opt({"compress", dir / "x.txt", dir / "x.qv7o"}).status, 0);
  std::string blob = slurp(dir / "x.qv7o");
  // One flipped bit in the last byte is enough to fail the integrity check.
  blob.back() ^= 1;
  spit(dir / "bad.qv7o", blob);
  spit(dir / "junk.qv7o", "hello");
  // Three separate failures: a container with a damaged end, a file that is no container, and a
  // path that does not exist.
  struct Case {
    std::string file, err;
  } cases[] = {
      {"bad.qv7o", "ValueError: integrity check failed (QV7O trailer mismatch)\n"},
      {"junk.qv7o", "AssertionError: not an QV7O container\n"},
      {"none.qv7o", "OSError: [Errno 2] No such file or directory: '" + (dir / "none.qv7o") + "'\n"},
  };
  // verify and decompress must report the same error, and decompress must fail before it creates
  // its output. The name out.txt is shared by the cases, so a file created by one would also fail
  // the next.
  for (const Case& c : cases) {
    const RunResult v = opt({"verify", dir / c.file});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.out, "");
    EXPECT_EQ(v.err, c.err);
    const RunResult d = opt({"decompress", dir / c.file, dir / "out.txt"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, c.err);
    EXPECT_FALSE(test::exists(dir / "out.txt"));
  }
}

TEST(OptimizeCli, ReachedThroughQv7Optimize) {
  TempDir dir;
  spit(dir / "in.csv", "10,20\n30,41\n");
  const RunResult c = test::run_qv7({"optimize", "compress", dir / "in.csv", dir / "o.qv7o", "--bound", "0.01"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out.rfind("wrote " + (dir / "o.qv7o") + "  ", 0), 0u);
  // The span from 10 to 41 is too small for a 0.01 bound to permit a change of even 1. The mode is
  // still bounded, with max_err=0, and the values come back exactly.
  EXPECT_NE(c.out.find(" mode=bounded max_err=0\ncertificate: "), std::string::npos) << c.out;
  EXPECT_EQ(decompress_column(slurp(dir / "o.qv7o")).first, (Column{10, 20, 30, 41}));
  // Without further words the subcommand behaves like the separate program: usage and status 0,
  // then status 1 for an unknown word.
  const RunResult empty = test::run_qv7({"optimize"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, std::string(USAGE) + "\n");
  EXPECT_EQ(test::run_qv7({"optimize", "frobnicate"}).status, 1);
  const RunResult v = test::run_qv7({"optimize", "verify", dir / "o.qv7o"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("OK  integrity verified  4 values  {'mode': 'bounded'", 0), 0u) << v.out;
}

// numpy, where installed, reads what decompress writes and writes what
// compress reads.
TEST(OptimizeCli, NumpyReadsAndWritesTheArrays) {
  // A failed import gives a nonzero status, which skips the test instead of failing it.
  if (std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-numpy not installed";
  TempDir dir;
  // c.npy is a 3 by 4 int32 array stored column by column, and f.npy holds doubles with fractions
  // and a large power of two.
  const std::string script =
      "import numpy as np, sys\n"
      "d = sys.argv[1]\n"
      "a = np.arange(-6, 6, dtype=np.int32).reshape(3, 4)\n"
      "np.save(d + '/c.npy', np.asfortranarray(a))\n"
      "np.save(d + '/f.npy', np.array([1.5, -2.5, 2.0**60], dtype=np.float64))\n";
  spit(dir / "w.py", script);
  ASSERT_EQ(run("/usr/bin/python3", {dir / "w.py", dir.path()}).status, 0);
  ASSERT_EQ(opt({"compress", dir / "c.npy", dir / "c.qv7o"}).status, 0);
  Column want;
  // Row-major reading of the Fortran-ordered array must give -6 to 5 in sequence; taking the
  // stored order would give -6, -2, 2 first.
  for (int v = -6; v < 6; ++v) want.push_back(v);
  EXPECT_EQ(decompress_column(slurp(dir / "c.qv7o")).first, want);
  ASSERT_EQ(opt({"compress", dir / "f.npy", dir / "f.qv7o"}).status, 0);
  // 2^60 is a power of two, so the double holds it exactly and the conversion loses nothing.
  EXPECT_EQ(decompress_column(slurp(dir / "f.qv7o")).first, (Column{1, -2, int64_t{1} << 60}));
  ASSERT_EQ(opt({"decompress", dir / "c.qv7o", dir / "back.npy"}).status, 0);
  // The array comes back flat with 64-bit elements: neither the 3 by 4 shape nor the int32 type
  // survives the container.
  spit(dir / "r.py",
       "import numpy as np, sys\n"
       "a = np.load(sys.argv[1])\n"
       "assert a.dtype == np.dtype('<i8') and a.ndim == 1, a.dtype\n"
       "print(','.join(map(str, a.tolist())))\n");
  const RunResult r = run("/usr/bin/python3", {dir / "r.py", dir / "back.npy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-6,-5,-4,-3,-2,-1,0,1,2,3,4,5\n");
  const std::string mine = slurp(dir / "back.npy");
  // numpy's file is printed as hex so that its binary bytes pass through stdout as plain text.
  spit(dir / "h.py",
       "import numpy as np, sys, io\n"
       "b = io.BytesIO(); np.save(b, np.arange(-6, 6, dtype='<i8')); sys.stdout.write(b.getvalue().hex())\n");
  const RunResult h = run("/usr/bin/python3", {dir / "h.py"});
  std::string hex;
  // unsigned char keeps bytes such as 0x93 positive; a negative value would index outside the
  // digit table.
  for (unsigned char ch : mine) {
    const char* digits = "0123456789abcdef";
    hex += digits[ch >> 4];
    hex += digits[ch & 15];
  }
  EXPECT_EQ(h.out, hex);  // byte for byte numpy's own file
}

}  // namespace
}  // namespace qv7::optimize
