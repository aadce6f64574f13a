// Container inspection with a stand-in schema reader, and the message for
// files that cannot be queried.
#include <gtest/gtest.h>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/fileops.h"

namespace qv7 {
namespace {

// Answers without looking at the path, which lets the test use a container with no real columns in
// it. The numbers agree with each other: 1200 rows in groups of 500 make 3 groups (500, 500 and
// 200).
Json fake_schema(const std::string&) {
  return Json::parse(R"({"kind": "qcolumnar", "rows": 1200, "structured": 1198, "columns": 3,
                         "row_groups": 3, "row_group": 500, "coltypes": ["int", "dec", "text"]})");
}

// Throws the way a reader does on a file it cannot query, with a fixed name in the text that the
// test can search for.
Json broken_schema(const std::string&) { throw NotQueryable("'x.qv7' is not a queryable QV-7 file"); }

TEST(InfoTest, QueryableContainerLines) {
  TempFile f(".qv7");
  // Four magic bytes and codec id 7, then 100 zeros, give the 105 bytes of the report. The
  // explicit length 5 goes with binary heads throughout. The zeros do not end in the trailer
  // magic, hence "integrity   : none".
  f.write(std::string("QV7\x02\x07", 5) + std::string(100, '\0'));
  f.close();
  set_schema_reader(&fake_schema);
  testing::internal::CaptureStdout();
  _cli_info(f.path());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "file        : " + f.path() +
                     "  (105 bytes)\n"
                     "format      : container\n"
                     "codec       : qcolumnar (7)\n"
                     "integrity   : none\n"
                     "queryable   : yes (qcolumnar)\n"
                     "rows        : 1,200  (structured 1,198)\n"
                     "columns     : 3   row-groups: 3 (size 500)\n"
                     "coltypes    : c0:int, c1:dec, c2:text\n");

  // A reader that throws must not end the report: the codec id alone makes the file queryable, and
  // the error's kind and text go into that line.
  set_schema_reader(&broken_schema);
  testing::internal::CaptureStdout();
  _cli_info(f.path());
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\nqueryable   : yes, but schema read failed (NotQueryable: 'x.qv7' is not a queryable QV-7 "
                     "file)\n"),
            std::string::npos)
      << out;
  // The reader is set for the whole process, so it is taken out again before other tests run.
  set_schema_reader(nullptr);
}

TEST(InfoTest, FriendlyNotQueryable) {
  TempFile bundle(".qv7");
  bundle.write(std::string("QV7\x02\x0c", 5));
  bundle.close();
  std::string name = base_name(bundle.path());
  EXPECT_EQ(_friendly_not_queryable(bundle.path()),
            name + " is a bundle of files. To search the PDFs/Word docs inside it, export a pocket-database (.html) "
                   "from it (Pocket DB tab / 'qv7 page'). To get the original files back, use 'decompress'.");
  // The path does not exist, and still a message comes back instead of an error; it names the file
  // without its directory.
  EXPECT_EQ(_friendly_not_queryable("/no/such/dir/notes.qv7"),
            "notes.qv7 can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a "
            "queryable (qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to "
            "restore the originals, or export a pocket-database to full-text search documents.");
}

}  // namespace
}  // namespace qv7
