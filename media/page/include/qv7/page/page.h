// The archive page builder: one self-contained HTML page that embeds a
// queryable qcolumnar container, a search interface and the block decoder,
// opened in a browser with no server and no network. The page's layout is
// described in docs/PAGE.md.
//
// Sources, told apart by their content first and their name second:
//   - a container whose codec is queryable: embedded unchanged (its columns
//     are not named by the builder);
//   - a bundle container: its PDF and DOCX entries are extracted and their
//     text becomes one table;
//   - a .csv / .tsv file: compressed as a qcolumnar container with zstd
//     blocks and zstd streams, which the page decodes;
//   - a .pdf (poppler) or .docx (its zip and XML) document: its text layer
//     becomes a table of passages with the columns "doc", "loc", "text".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv7/common/errors.h"

namespace qv7::page {

// The builder's failures written for the user: an unsupported document
// type, a document without a text layer, a bundle without searchable
// documents. Its kind() is "RuntimeError", which callers that do not link
// this library test for.
class PageError : public Error {
 public:
  explicit PageError(const std::string& msg) : Error(msg) {}
  const char* kind() const noexcept override { return "RuntimeError"; }
};

struct BuildResult {
  uint64_t archive_bytes = 0;     // the embedded container
  uint64_t html_bytes = 0;        // the page file written
  std::string name;               // the name the container is embedded under
  std::vector<std::string> cols;  // the named columns; empty when none
};

// Writes the page to `out_html` (replacing any file there). Without a
// title the page is titled by the source's file name; without a subtitle
// it says what the page holds.
BuildResult build(const std::string& src, const std::string& out_html,
                  const std::optional<std::string>& title = std::nullopt,
                  const std::optional<std::string>& subtitle = std::nullopt);

// The zstd decoder the page inlines: the file named by QV7_PAGE_DECODER
// when set, else the one fetched at setup time.
std::string decoder_path();
// The xz decoder the page inlines for xz streams and blocks: the file named
// by QV7_PAGE_XZ_DECODER when set, else the one fetched at setup time.
std::string xz_decoder_path();

}  // namespace qv7::page

// The entry the qv7 program binds by name: null title/subtitle for none.
extern "C" void qv7_page_build(const char* src, const char* out_html, const char* title, const char* subtitle,
                               qv7::page::BuildResult* result);
