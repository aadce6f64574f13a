// Parquet files written by DuckDB go to containers and back: the table
// comes back equal (checked by DuckDB), the container answers queries as
// DuckDB does on the Parquet file, and the command line behaves as users
// rely on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/parquet_bridge/bridge.h"
#include "qv7/parquet_bridge/duck.h"
#include "test_util.h"

namespace pb = qv7::parquet_bridge;
using qv7::test::TempDir;

namespace {

// Drives the Parquet bridge as a library and as a command, with DuckDB both making the inputs and
// judging the results. Most tests write a Parquet file into their own TempDir, convert it with
// to_qv7, and then read the container back, query it or damage it. write_sample supplies the
// awkward values that several tests share, so its row order and column order are fixed points:
// expected cells, column numbers in queries and the sidecar text all depend on them. The later
// tests take the text rules for types, values and sidecars one at a time, then run the executable.
std::string bridge_exe() { return std::string(QV7_BIN_DIR) + "/parquet_bridge"; }

// Ints, doubles with NaN and -0.0, strings with commas, quotes, newlines,
// backslashes, empty strings and nulls, dates, naive and zoned timestamps,
// decimals, booleans.
void write_sample(const std::string& path) {
  pb::Duck d;
  d.exec("SET TimeZone = 'UTC'");
  // Rows and columns are addressed by position elsewhere: column 2 is s, column 6 is i32, and row
  // index 4 is the one with a null i. A new row or column must go at the end, and even then the
  // expected counts of 8 and 10 and the sidecar text change.
  d.exec("COPY (SELECT * FROM (VALUES "
         "(1::BIGINT, 1.5::DOUBLE, 'plain'::VARCHAR, DATE '2020-01-02', TIMESTAMPTZ '2021-03-04 05:06:07.123456+02', "
         "12.34::DECIMAL(10,2), 7::INTEGER, true, TIMESTAMP '1969-12-31 23:59:59.5', -5.25::DECIMAL(20,4)), "
         "(2, 'NaN'::DOUBLE, 'a,b', DATE '1900-02-28', TIMESTAMPTZ '1999-12-31 23:00:00+00', -0.05, -3, false, "
         "TIMESTAMP '2000-01-01 00:00:00', 123456789012345.6789), "
         "(3, '-0.0'::DOUBLE, 'say \"hi\", ok', DATE '2024-02-29', NULL, 0.00, 0, NULL, NULL, 0), "
         "(4, 1e300, 'line1' || chr(10) || 'line2', NULL, TIMESTAMPTZ '2030-06-01 12:00:00-07', NULL, NULL, true, "
         "NULL, NULL), "
         "(NULL, NULL, NULL, DATE '1970-01-01', NULL, 99999999.99, NULL, NULL, NULL, NULL), "
         "(6, 2.0, '', DATE '2000-01-01', NULL, 1, 2147483647, true, NULL, -0.0001), "
         "(7, -1e-7, 'back\\slash \\n not a newline', NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
         "(8, 'Infinity'::DOUBLE, 'caf\u00e9 \u2603', NULL, NULL, NULL, NULL, NULL, NULL, NULL)"
         ") t(i, d, s, dt, ts, dec, i32, b, nts, big)) TO " +
         pb::sql_literal(path) + " (FORMAT parquet)");
}

// Rows of `a` missing from `b` or the other way round, order and types
// included, counted by DuckDB.
int64_t parquet_difference(const std::string& a, const std::string& b) {
  pb::Duck d;
  // file_row_number adds each row's position as a column, so a moved row counts as a different
  // one. Two distinct rows that swap places give 4: two missing on each side.
  const std::string A = "read_parquet(" + pb::sql_literal(a) + ", file_row_number = true)";
  const std::string B = "read_parquet(" + pb::sql_literal(b) + ", file_row_number = true)";
  // EXCEPT ALL keeps duplicates apart and treats nulls as equal. Both directions are summed
  // because one alone would miss rows that exist only in the other file.
  pb::Table t = d.query("SELECT (SELECT count(*) FROM (SELECT * FROM " + A + " EXCEPT ALL SELECT * FROM " + B +
                        ")) + (SELECT count(*) FROM (SELECT * FROM " + B + " EXCEPT ALL SELECT * FROM " + A +
                        ")) AS n");
  return std::stoll(*t.columns[0].cells[0]);
}

// Declared names and types joined as text, such as "i BIGINT;d DOUBLE;". They are compared
// separately because a set operation in SQL may cast both sides to a common type before it
// compares values.
std::string column_types(const std::string& p) {
  pb::Duck d;
  pb::Table t = d.query("SELECT column_name || ' ' || column_type AS c FROM (DESCRIBE SELECT * FROM read_parquet(" +
                        pb::sql_literal(p) + "))");
  std::string s;
  for (const auto& c : t.columns[0].cells) s += *c + ";";
  return s;
}

// Only text ended by a line feed counts as a line: "a\nb" gives just "a", while an empty line is
// kept as an empty string.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t b = 0;
  for (size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1) out.push_back(s.substr(b, e - b));
  return out;
}

}  // namespace

TEST(ParquetBridge, TableRoundTripsThroughContainerAsDuckDBSeesIt) {
  TempDir dir;
  const std::string src = dir / "t.parquet", back = dir / "back.parquet";
  write_sample(src);
  // With no target given, the container takes the source's name with .qv7 in place of .parquet,
  // and the sidecar appends .schema.json to the container's name.
  const pb::ConversionResult r = pb::to_qv7(src);
  EXPECT_EQ(r.out, dir / "t.qv7");
  EXPECT_EQ(r.schema_path, dir / "t.qv7.schema.json");
  EXPECT_EQ(r.rows, 8);
  EXPECT_EQ(r.cols, 10);
  EXPECT_EQ(r.qv7, qv7::file_size(r.out));
  EXPECT_DOUBLE_EQ(r.ratio, double(r.source_bytes) / double(r.qv7));

  const std::string sidecar = qv7::test::slurp(r.schema_path);
  // Compared byte for byte, so member order and spacing matter too. The dec column is written as
  // DECIMAL(10,2) but becomes decimal128(12, 2): the plain integer 1 in row 6 counts as ten whole
  // digits, and 10 + 2 decimals makes 12. For big, 16 whole digits already exceed ten, so it stays
  // (20, 4).
  EXPECT_EQ(sidecar,
            "{\"columns\": [{\"name\": \"i\", \"type\": \"int64\"}, {\"name\": \"d\", \"type\": \"double\"}, "
            "{\"name\": \"s\", \"type\": \"string\"}, {\"name\": \"dt\", \"type\": \"date32[day]\"}, "
            "{\"name\": \"ts\", \"type\": \"timestamp[us, tz=UTC]\"}, {\"name\": \"dec\", \"type\": "
            "\"decimal128(12, 2)\"}, {\"name\": \"i32\", \"type\": \"int32\"}, {\"name\": \"b\", \"type\": "
            "\"bool\"}, {\"name\": \"nts\", \"type\": \"timestamp[us]\"}, {\"name\": \"big\", \"type\": "
            "\"decimal128(20, 4)\"}], \"rows\": 8, \"header\": false, \"cluster_by\": null}");

  // Cells are optional text, so a NaN equals itself here, which it would not as a double.
  const pb::Table original = pb::_read_table(src);
  const pb::Table restored = pb::from_qv7_table(r.out);
  EXPECT_TRUE(restored == original);
  pb::write_parquet(restored, back);
  // Zero differing rows shows that values and order survived; the next check adds names and
  // declared types.
  EXPECT_EQ(parquet_difference(src, back), 0);
  EXPECT_EQ(column_types(back), column_types(src));

}

TEST(ParquetBridge, ValuesThatWouldChangeAreCarriedExactly) {
  TempDir dir;
  const std::string src = dir / "t.parquet";
  write_sample(src);
  const pb::Table t = pb::_read_table(src);
  // Returns a reference into t, which must outlive its use. An unknown name throws, so a renamed
  // sample column fails with its name instead of reading a wrong cell.
  auto col = [&](const std::string& n) -> const pb::Column& {
    for (const auto& c : t.columns)
      if (c.name == n) return c;
    throw std::runtime_error("no column " + n);
  };
  // Null and empty string stay apart; zones keep their instant; decimals keep their digits.
  EXPECT_EQ(col("s").cells[4], std::nullopt);
  EXPECT_EQ(col("s").cells[5], std::optional<std::string>(""));
  // Numbers are held in one canonical spelling: DuckDB's NaN becomes "nan", and negative zero
  // keeps its sign, which a numeric comparison with 0.0 would not notice.
  EXPECT_EQ(col("d").cells[1], std::optional<std::string>("nan"));
  EXPECT_EQ(col("d").cells[2], std::optional<std::string>("-0.0"));
  // The source literal is 05:06:07.123456 at +02, so the same instant in UTC is 03:06:07.123456,
  // marked with Z.
  EXPECT_EQ(col("ts").cells[0], std::optional<std::string>("2021-03-04 03:06:07.123456Z"));
  // A naive timestamp carries no Z and is padded to the column's microsecond unit: .5 becomes
  // .500000. The value lies before 1970, so its count from the epoch is negative.
  EXPECT_EQ(col("nts").cells[0], std::optional<std::string>("1969-12-31 23:59:59.500000"));
  EXPECT_EQ(col("dec").cells[1], std::optional<std::string>("-0.05"));
  // These 19 significant digits are more than a double can hold, so a detour through floating
  // point would change the last ones.
  EXPECT_EQ(col("big").cells[1], std::optional<std::string>("123456789012345.6789"));
  // The record keeps one line per row and quotes every string.
  EXPECT_EQ(pb::csv_record(t, 3), "4,1e+300,\"line1\\nline2\",,2030-06-01 19:00:00.000000Z,,,true,,\n");
  // The backslash is itself escaped, so the literal text backslash-n comes out with two
  // backslashes and cannot be confused with the real line break in row 3, which comes out with
  // one.
  EXPECT_EQ(pb::csv_record(t, 6), "7,-1e-07,\"back\\\\slash \\\\n not a newline\",,,,,,,\n");
  // Nulls are bare empty fields. Ten columns always give nine separators outside quotes, even when
  // nearly every cell is null.
  EXPECT_EQ(pb::csv_record(t, 4), ",,,1970-01-01,,99999999.99,,,,\n");
}

TEST(ParquetBridge, QueriesOnContainerAnswerAsDuckDBOnParquet) {
  TempDir dir;
  const std::string src = dir / "t.parquet", q = dir / "t.qv7";
  write_sample(src);
  pb::to_qv7(src, q);
  struct Case {
    // Columns are given by zero-based number: "0:2:6" asks for i from 2 to 6 with both ends
    // included, and "2:a,b" asks for s equal to a,b.
    std::vector<std::string> args;  // after "query <file>"
    std::string where;              // the same filter in SQL
  };
  // Each filter must match at least one sample row. The first finds i = 2, 3, 4 and 6; the second
  // finds i32 = -3 and 0, and its null cells do not match. The line break is passed in the
  // record's escaped form, as backslash and n.
  const std::vector<Case> cases = {
      {{"--where", "0:2:6"}, "i BETWEEN 2 AND 6"},
      {{"--where", "6:-5:5"}, "i32 BETWEEN -5 AND 5"},
      {{"--eq", "2:a,b"}, "s = 'a,b'"},
      {{"--eq", "2:line1\\nline2"}, "s = 'line1' || chr(10) || 'line2'"},
      {{"--eq", "2:plain"}, "s = 'plain'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"query", q};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = qv7::test::run_qv7(args);
    ASSERT_EQ(run.status, 0) << c.where << run.err;
    pb::Duck d;
    const pb::Table want =
        d.query("SELECT * FROM read_parquet($1) WHERE " + c.where + " ORDER BY i NULLS LAST", {src});
    std::vector<std::string> expected;
    for (size_t i = 0; i < want.rows; ++i) {
      std::string rec = pb::csv_record(want, i);
      // Drops the record's closing line feed, because lines_of returns lines without theirs.
      expected.push_back(rec.substr(0, rec.size() - 1));
    }
    std::vector<std::string> got = lines_of(run.out);
    // Both sides are sorted, so the test fixes which records are returned and not their order.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    // Without this, a filter that matches nothing would pass by comparing two empty lists.
    EXPECT_FALSE(expected.empty()) << c.where;
    EXPECT_EQ(got, expected) << c.where;
  }
}

TEST(ParquetBridge, ClusteringSortsStablyWithNullsLast) {
  TempDir dir;
  const std::string src = dir / "c.parquet";
  pb::Duck d;
  // Column n numbers the rows in source order, which makes the effect of the sort readable: the
  // rows 3 and 5 share the key (1, z), and the rows 1 and 6 share (2, x).
  d.exec("COPY (SELECT * FROM (VALUES (2, 'x', 1), (NULL, 'y', 2), (1, 'z', 3), (2, 'a', 4), (1, 'z', 5), "
         "(2, 'x', 6)) t(b, a, n)) TO " + pb::sql_literal(src) + " (FORMAT parquet)");
  pb::ToOptions o;
  o.cluster_by = std::vector<std::string>{"b", "a"};
  const auto r = pb::to_qv7(src, dir / "c.qv7", o);
  const pb::Table t = pb::from_qv7_table(r.out);
  std::vector<std::string> n;
  for (const auto& c : t.columns[2].cells) n.push_back(*c);
  // Ordered by b, then a: (1,z) gives 3 and 5, (2,a) gives 4, (2,x) gives 1 and 6, and the null b
  // comes last with 2. Equal keys keep their source order; an unstable sort could swap 3 with 5 or
  // 1 with 6.
  EXPECT_EQ(n, (std::vector<std::string>{"3", "5", "4", "1", "6", "2"}));
  EXPECT_NE(qv7::test::slurp(r.schema_path).find("\"cluster_by\": [\"b\", \"a\"]}"), std::string::npos);

  // Missing clustering names: the message lists them and nothing is created.
  o.cluster_by = std::vector<std::string>{"ts", "a", "zone"};
  try {
    pb::to_qv7(src, dir / "m.qv7", o);
    FAIL() << "expected a refusal";
  } catch (const qv7::ValueError& e) {
    // Column a exists, so only the other two names are listed, in the order they were asked for.
    EXPECT_STREQ(e.what(), "cluster_by columns not in table: ['ts', 'zone']");
  }
  EXPECT_FALSE(qv7::path_exists(dir / "m.qv7"));
  EXPECT_FALSE(qv7::path_exists(dir / "m.qv7.schema.json"));
}

TEST(ParquetBridge, RefusedSourcesLeaveNothingBehind) {
  TempDir dir;
  const std::string blob = dir / "blob.parquet", junk = dir / "junk.parquet";
  pb::Duck d;
  // A file DuckDB reads without trouble but whose BLOB and list columns have no type word in the
  // bridge, so the refusal comes from the schema and not from a damaged file.
  d.exec("COPY (SELECT 1 AS id, '\\x00\\x01'::BLOB AS raw, [1, 2] AS l) TO " + pb::sql_literal(blob) +
         " (FORMAT parquet)");
  qv7::test::spit(junk, "not parquet at all");
  qv7::test::spit(dir / "x.orc", "ORC");
  // An old pair beside the target stays as it was.
  qv7::test::spit(dir / "blob.qv7", "old");
  qv7::test::spit(dir / "blob.qv7.schema.json", "{}");
  EXPECT_THROW(pb::to_qv7(blob), qv7::ValueError);
  EXPECT_THROW(pb::to_qv7(junk), qv7::ValueError);
  // An absent source is an IOError, while a source that exists but cannot be converted is a
  // ValueError.
  EXPECT_THROW(pb::to_qv7(dir / "absent.parquet"), qv7::IOError);
  try {
    pb::to_qv7(dir / "x.orc");
    FAIL();
  } catch (const qv7::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("not available in this build"), std::string::npos);
  }
  // blob.qv7 is the default target of the refused blob.parquet, so a conversion that opened or
  // cleared its target before checking the source would show up here.
  EXPECT_EQ(qv7::test::slurp(dir / "blob.qv7"), "old");
  EXPECT_EQ(qv7::test::slurp(dir / "blob.qv7.schema.json"), "{}");
  EXPECT_FALSE(qv7::path_exists(dir / "junk.qv7"));
  EXPECT_FALSE(qv7::path_exists(dir / "x.qv7"));
}

TEST(ParquetBridge, PathsWithPatternCharactersAreReadLiterally) {
  TempDir dir;
  // The quote tests the escaping in sql_literal, and the brackets and star test that the path is
  // not expanded. Taken as a pattern, [1]* matches "1x" but not the literal "[1]*".
  const std::string odd = dir / "we'ird [1]*.parquet";
  pb::Duck d;
  d.exec("COPY (SELECT 42 AS v) TO " + pb::sql_literal(odd) + " (FORMAT parquet)");
  // A file the pattern would also match must not be read in its place.
  d.exec("COPY (SELECT 7 AS v) TO " + pb::sql_literal(dir / "we'ird 1x.parquet") + " (FORMAT parquet)");
  const pb::Table t = pb::_read_table(odd);
  // A pattern read would return the other file's 7, so the row count and the value 42 together
  // show that the right file was opened.
  ASSERT_EQ(t.rows, 1u);
  EXPECT_EQ(*t.columns[0].cells[0], "42");
}

TEST(ParquetBridge, TypeWords) {
  struct Case {
    std::string word;
    std::optional<std::string> mapped;  // the type's own word, or none
  };
  // Spacing inside the brackets is normalised, but the word itself must match exactly: "Int64" and
  // " int64" are refused. A scale above the precision is refused, and so are 99 digits, since 128
  // bits hold 38.
  const std::vector<Case> cases = {
      {"int8", "int8"}, {"uint64", "uint64"}, {"halffloat", "halffloat"}, {"large_string", "large_string"},
      {"date64[ms]", "date64[ms]"}, {"bool", "bool"},
      {"timestamp[us, tz=UTC]", "timestamp[us, tz=UTC]"},
      {"timestamp[ns, tz=Europe/Paris]", "timestamp[ns, tz=Europe/Paris]"},
      {"timestamp[ s ]", "timestamp[s]"}, {"timestamp[]", std::nullopt}, {"timestamp[m]", std::nullopt},
      {"decimal128(10, 2)", "decimal128(10, 2)"}, {"decimal128(5,0)", "decimal128(5, 0)"},
      {"decimal128(2, 3)", std::nullopt}, {"decimal128(99, 1)", std::nullopt},
      {"binary", std::nullopt}, {"list<item: int64>", std::nullopt}, {"Int64", std::nullopt},
      {" int64", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = pb::_type_from_str(c.word);
    // Stops here on a mismatch, because the next step dereferences both optionals.
    ASSERT_EQ(t.has_value(), c.mapped.has_value()) << c.word;
    if (t) {
      EXPECT_EQ(t->word(), *c.mapped) << c.word;
    }
  }
}

TEST(ParquetBridge, TextFormsAcceptCanonicalValuesAndRefuseLossyOnes) {
  using pb::DataType;
  using pb::Kind;
  DataType ts_ms{Kind::kTimestamp};
  ts_ms.unit = pb::Unit::kMs;
  // Five digits with two after the point: 999.99 is the largest value. 1234.5 would need six
  // digits as 1234.50, and -0.001 would lose its third decimal, so both are refused, while 1.5 is
  // only padded to 1.50.
  DataType dec{Kind::kDecimal};
  dec.precision = 5;
  dec.scale = 2;
  struct Case {
    DataType type;
    std::string in;
    std::optional<std::string> out;  // none: refused
  };
  // Accepted text comes back in canonical form, such as 1e16 as 1e+16 or a T separator as a blank.
  // Text that would need rounding, overflow or a change of meaning throws: 128 is one past int8,
  // and 2023 has no 29 February.
  const std::vector<Case> cases = {
      {DataType{Kind::kInt8}, "-128", "-128"}, {DataType{Kind::kInt8}, "128", std::nullopt},
      {DataType{Kind::kUInt64}, "18446744073709551615", "18446744073709551615"},
      {DataType{Kind::kUInt32}, "-1", std::nullopt}, {DataType{Kind::kInt64}, "1.0", std::nullopt},
      {DataType{Kind::kDouble}, "0.1", "0.1"}, {DataType{Kind::kDouble}, "1e16", "1e+16"},
      {DataType{Kind::kDouble}, "NaN", "nan"}, {DataType{Kind::kDouble}, "x", std::nullopt},
      {DataType{Kind::kFloat}, "0.1", "0.1"},
      {DataType{Kind::kDate32}, "2024-02-29", "2024-02-29"}, {DataType{Kind::kDate32}, "2023-02-29", std::nullopt},
      {DataType{Kind::kDate32}, "-0044-03-15", "-0044-03-15"},
      {ts_ms, "2020-01-01 00:00:00.123", "2020-01-01 00:00:00.123"},
      {ts_ms, "2020-01-01T00:00:00", "2020-01-01 00:00:00.000"},
      {ts_ms, "2020-01-01 00:00:00.1234", std::nullopt},  // finer than the unit
      {ts_ms, "2020-01-01 00:00:00.123Z", std::nullopt},  // a zone on a naive column
      {dec, "1.5", "1.50"}, {dec, "-0.001", std::nullopt}, {dec, "1234.5", std::nullopt}, {dec, "999.99", "999.99"},
      {DataType{Kind::kBool}, "True", "true"}, {DataType{Kind::kBool}, "yes", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.out) {
      EXPECT_EQ(pb::normalize(c.type, c.in), *c.out) << c.in;
    } else {
      EXPECT_THROW(pb::normalize(c.type, c.in), qv7::ValueError) << c.in;
    }
  }
  // One microsecond before the epoch has to round down to the previous second and keep a positive
  // fraction; division that truncates toward zero would land in 1970.
  EXPECT_EQ(pb::render_timestamp(-1, pb::Unit::kUs, true), "1969-12-31 23:59:59.999999Z");
}

TEST(ParquetBridge, SidecarsReadBack) {
  TempDir dir;
  const std::string q = dir / "w.qv7";
  EXPECT_EQ(pb::load_schema(q), std::nullopt);
  qv7::test::spit(q + ".schema.json", "{}");
  // An empty object is a sidecar that says nothing, which differs from no sidecar at all; a JSON
  // null counts as none.
  EXPECT_EQ(*pb::load_schema(q), qv7::Json::object());
  qv7::test::spit(q + ".schema.json", "null");
  EXPECT_EQ(pb::load_schema(q), std::nullopt);
  qv7::test::spit(q + ".schema.json", "{\"columns\": [");
  EXPECT_THROW(pb::load_schema(q), qv7::ValueError);

  // A wide table's sidecar (well over a mebibyte) and non-ASCII names.
  pb::Table wide;
  // Each column entry takes more than 60 characters, so 30,000 of them pass 1.8 million bytes,
  // well above the 1,048,576 checked below.
  for (int i = 0; i < 30000; ++i)
    wide.columns.push_back(pb::Column{"col_\u00e9_" + std::to_string(i) + std::string(20, 'x'),
                                      pb::DataType{pb::Kind::kInt64}, {}});
  const std::string text = pb::sidecar_text(wide, std::nullopt);
  ASSERT_GT(text.size(), size_t{1} << 20);
  // The accented letter is written as an ASCII escape and must come back as the letter itself when
  // the sidecar is loaded.
  EXPECT_NE(text.find("col_\\u00e9_0"), std::string::npos);
  qv7::test::spit(q + ".schema.json", text);
  auto j = pb::load_schema(q);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["columns"].size(), 30000u);
  EXPECT_EQ((*j)["columns"][0]["name"], "col_\u00e9_0" + std::string(20, 'x'));
}

TEST(ParquetBridge, ReadBackWithoutOrWithPartialSidecar) {
  TempDir dir;
  const std::string src = dir / "t.parquet";
  pb::Duck d;
  d.exec("COPY (SELECT * FROM (VALUES (1, 'a', 2.5), (2, 'b', NULL), (3, NULL, 4.0)) t(n, s, x)) TO " +
         pb::sql_literal(src) + " (FORMAT parquet)");
  const auto r = pb::to_qv7(src);
  // Without the sidecar the first line names the columns.
  std::rename(r.schema_path.c_str(), (dir / "saved").c_str());
  pb::Table t = pb::from_qv7_table(r.out);
  // Three rows went in, but the first record, 1,"a",2.5, is consumed as the header. Hence two rows
  // remain, the first column is called "1", and types are inferred from the values left.
  EXPECT_EQ(t.rows, 2u);
  EXPECT_EQ(t.columns[0].name, "1");
  EXPECT_EQ(t.columns[0].type.word(), "int64");
  EXPECT_EQ(t.columns[1].type.word(), "string");
  // A names-only sidecar cannot type the table; CSV mode does not read it.
  qv7::test::spit(r.schema_path, "{\"columns\": [{\"name\": \"n\"}, {\"name\": \"s\"}, {\"name\": \"x\"}], "
                                 "\"rows\": 3, \"header\": false}");
  // The entries have names but no "type" member, which ends the typed read with a KeyError.
  EXPECT_THROW(pb::from_qv7_table(r.out), qv7::KeyError);
  const std::string csv = pb::from_qv7(r.out);
  EXPECT_EQ(csv, r.out + ".csv");
  // All three rows are present with no header line. Strings are quoted, and nulls stay empty
  // fields.
  EXPECT_EQ(qv7::test::slurp(csv), "1,\"a\",2.5\n2,\"b\",\n3,,4.0\n");
  // A corrupted container: the integrity error, and no CSV is left.
  std::string blob = qv7::test::slurp(r.out);
  // Flips a single bit in the middle of the container, leaving its length unchanged.
  blob[blob.size() / 2] ^= 0x40;
  qv7::test::spit(dir / "bad.qv7", blob);
  EXPECT_THROW(pb::from_qv7(dir / "bad.qv7"), qv7::Error);
  EXPECT_FALSE(qv7::path_exists(dir / "bad.qv7.csv"));
}

TEST(ParquetBridge, CsvModeWritesStandardCsv) {
  TempDir dir;
  const std::string src = dir / "t.parquet";
  write_sample(src);
  const auto r = pb::to_qv7(src, dir / "o.qv7");
  const std::string csv = pb::from_qv7(r.out, dir / "o.csv");
  // The reader is told to treat only doubled quotes as an escape, so the file must hold real line
  // breaks and single backslashes, unlike the container's records. Disallowing quoted nulls keeps
  // the empty string in row 5 apart from the null in row 4.
  pb::Duck d;
  // DuckDB reads the file back with the same values in its own CSV reader.
  pb::Table t = d.query("SELECT s FROM read_csv($1, header = false, columns = {'i': 'BIGINT', 'd': 'DOUBLE', "
                        "'s': 'VARCHAR', 'dt': 'DATE', 'ts': 'VARCHAR', 'dec': 'VARCHAR', 'i32': 'INTEGER', "
                        "'b': 'BOOLEAN', 'nts': 'VARCHAR', 'big': 'VARCHAR'}, quote = '\"', escape = '\"', "
                        "allow_quoted_nulls = false)",
                        {csv});
  pb::Table want = d.query("SELECT s FROM read_parquet($1)", {src});
  EXPECT_EQ(t.columns[0].cells, want.columns[0].cells);
}

TEST(ParquetBridge, CommandLine) {
  TempDir dir;
  const std::string src = dir / "t.parquet";
  pb::Duck d;
  d.exec("COPY (SELECT range AS ts, range % 3 AS zone FROM range(10000)) TO " + pb::sql_literal(src) +
         " (FORMAT parquet)");
  auto r = qv7::test::run(bridge_exe(), {"to", src});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out_lines = lines_of(r.out);
  ASSERT_FALSE(out_lines.empty());
  const std::string last = out_lines.back();
  // rfind with position 0 tests for a prefix. Byte sizes and the ratio are left open; only the
  // wording around them is checked.
  EXPECT_EQ(last.rfind(src + " -> " + dir / "t.qv7" + ": 10,000 rows x 2 cols  parquet ", 0), 0u) << last;
  EXPECT_NE(last.find(" -> qv7 "), std::string::npos);
  EXPECT_EQ(last.substr(last.size() - 2), "x)");
  EXPECT_TRUE(qv7::path_exists(dir / "t.qv7.schema.json"));

  // The option may stand anywhere after the source; only the first is taken.
  r = qv7::test::run(bridge_exe(), {"to", src, "--cluster-by", "zone,ts", dir / "a.qv7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(qv7::test::slurp(dir / "a.qv7.schema.json").find("[\"zone\", \"ts\"]"), std::string::npos);
  // The empty piece between the commas is kept and reported as '', so a stray comma is an error
  // and is not skipped.
  r = qv7::test::run(bridge_exe(), {"to", src, "--cluster-by", "a,,b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cluster_by columns not in table: ['a', '', 'b']"), std::string::npos) << r.err;

  // In this direction the option and its value are ignored: "x" must not be taken for the output
  // path.
  r = qv7::test::run(bridge_exe(), {"from", dir / "t.qv7", "--cluster-by", "x", dir / "t.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(dir / "t.qv7 -> " + dir / "t.csv (value-exact table CSV)\n"), std::string::npos);
  EXPECT_EQ(qv7::test::slurp(dir / "t.csv").substr(0, 8), "0,0\n1,1\n");

  // A verb in the wrong case, a missing source and no words at all each print the usage text to
  // standard output with status 2, whereas a failed conversion gives 1.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"To", src}, {"to"}, {}}) {
    r = qv7::test::run(bridge_exe(), words);
    EXPECT_EQ(r.status, 2);
    const auto u = lines_of(r.out);
    // Must hold before the lines are indexed up to 17.
    ASSERT_EQ(u.size(), 18u);
    EXPECT_EQ(u[0], "");
    EXPECT_EQ(u[1], "Lakehouse adapter: re-encode a Parquet/ORC file into an QV-7 qcolumnar container");
    EXPECT_EQ(u[15], "    parquet_bridge to   table.parquet  table.qv7");
    EXPECT_EQ(u[17], "");
  }
  // x.orc was never created, yet the message is about ORC support and not a missing file, so the
  // format is judged by name before the file is opened.
  r = qv7::test::run(bridge_exe(), {"to", dir / "x.orc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not available in this build"), std::string::npos);
}
