// The adapter framework: a domain adapter says how a file parses into typed
// element records, which fields each element type has, and which
// vocabularies exist; Adapter::compress does the rest. It encodes every
// element type's records (each with a fresh delta state), ranks and writes
// every vocabulary, compresses each as its own component, writes them all to
// a legacy frame file, reads that file back as a stream integrity check (not
// a losslessness check: the decoded bytes are compared with nothing), and
// prints a progress report.
//
// print_results prints a size comparison table for benchmarks.
//
// Nothing is kept between calls; compress works only on its own data and the
// file at output_path.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "qv7/common/ordered_map.h"
#include "qv7/core/records.h"

namespace qv7::core {

// Element type -> that element type's records.
using ParseResult = OrderedMap<std::string, std::vector<Record>>;
// Element type -> its field spec; the order is the order of the components.
using FieldSpecs = OrderedMap<std::string, FieldSpec>;
// Vocabulary name -> its values, one entry per occurrence.
using Vocabs = OrderedMap<std::string, std::vector<std::string>>;

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Names the adapter in the first progress line.
  virtual std::string name() const { return "base"; }
  // The base class has neither; both fail with NotImplementedError.
  virtual ParseResult parse(const std::string& input_path);
  virtual FieldSpecs get_field_specs();
  // The base class has no vocabularies.
  virtual Vocabs get_vocabs();

  // Parses `input_path`, writes the frame file at `output_path` with every
  // component compressed at `preset`, checks it by reading it back, and
  // returns the size of the file written. Progress lines go to `out`.
  // Errors pass through unchanged; lines printed until then stay printed,
  // and a file already written stays in place.
  virtual uint64_t compress(const std::string& input_path, const std::string& output_path,
                            int preset = 9, std::ostream& out = std::cout);
};

// The comparison table: Input, `label` and, when `baseline_size` is given and
// not 0, Baseline with a winner line. Shares of an empty input print as n/a;
// an empty output that beats a baseline does so by inf%.
void print_results(const std::string& label, uint64_t input_size, uint64_t output_size,
                   std::optional<uint64_t> baseline_size = std::nullopt,
                   std::ostream& out = std::cout);

}  // namespace qv7::core
