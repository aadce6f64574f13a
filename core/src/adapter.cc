/*
 * Runs a whole compression: the input is parsed, each element type's records and then the
 * vocabularies are encoded into components and compressed, and one frame file is written and read
 * back. Progress goes to the caller's stream line by line, and an exception leaves the lines
 * printed so far standing. Vocabulary values are asked for after parsing, so an adapter may
 * collect them while it parses. The size table is printed separately and depends on nothing from
 * the run but the sizes passed in.
 */
#include "qv7/core/adapter.h"

#include <chrono>
#include <limits>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/core/component.h"
#include "qv7/core/frame_file.h"
#include "qv7/core/varint.h"

namespace qv7::core {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string size_col(uint64_t v, size_t width) {
  return pad_left(grouped_u128(v), width);
}

void line(std::ostream& out, const std::string& text) { out << text << '\n' << std::flush; }

std::string component_line(const std::string& label, const Component& c) {
  return label + ": " + size_col(c.raw_size(), 12) + " -> " + size_col(c.comp_size(), 12) + " (" +
         fixed(c.ratio(), 1) + "%)";
}

// One row of the table: label, size and its share of the input.
std::string row(const std::string& label, uint64_t size, uint64_t input_size) {
  // An empty input has no share, so n/a stands in for a division by zero. Both forms are at least
  // 8 wide: 250 of 1000 gives 25.00 padded to 7, plus the percent sign.
  std::string share = input_size == 0
                          ? pad_left("n/a", 8)
                          : pad_left(fixed(static_cast<double>(size) / static_cast<double>(input_size) * 100, 2), 7) + "%";
  return pad_right(label, 25) + " " + size_col(size, 12) + " B  " + share;
}

}  // namespace

// This and the field specs must come from a subclass; vocabularies are optional, since the default
// returns none.
ParseResult Adapter::parse(const std::string&) { throw NotImplementedError(); }

FieldSpecs Adapter::get_field_specs() { throw NotImplementedError(); }

Vocabs Adapter::get_vocabs() { return {}; }

uint64_t Adapter::compress(const std::string& input_path, const std::string& output_path, int preset,
                           std::ostream& out) {
  const auto t0 = Clock::now();
  line(out, "[" + name() + "] Parsing " + input_path + "...");
  ParseResult parsed = parse(input_path);
  line(out, "  Parsed " + std::to_string(parsed.size()) + " elements in " + fixed(seconds_since(t0), 1) + "s");

  std::vector<std::pair<std::string, Vocabulary>> vocabs;
  for (const auto& [vname, values] : get_vocabs()) vocabs.emplace_back(vname, build_vocab(values));

  FieldSpecs specs = get_field_specs();
  std::vector<Component> components;
  for (const auto& [etype, spec] : specs) {
    const std::vector<Record>* records = parsed.find(etype);
    // A type without records gets no component at all. Parsed types that the specs do not name are
    // never looked up, so their records are not stored.
    if (records == nullptr || records->empty()) continue;
    DeltaState state;  // delta coding never carries over between element types
    Component& c = components.emplace_back(etype, encode_records(*records, spec, &state));
    c.compress(preset);
    line(out, component_line("  " + pad_right(etype, 12), c));
  }
  for (const auto& [vname, vocab] : vocabs) {
    Component& c = components.emplace_back("vocab_" + vname, encode_vocab(vocab.second));
    // Has to happen before the write: write_qv7_file throws TypeError for a component that was
    // never compressed.
    c.compress(preset);
    line(out, component_line("  vocab_" + vname, c));
  }

  write_qv7_file(output_path, components);
  uint64_t size = file_size(output_path);
  double total = seconds_since(t0);
  line(out, "\n  Output: " + grouped_u128(size) + " bytes (" +
                fixed(static_cast<double>(size) / 1048576.0, 2) + " MB)");
  line(out, "  Total time: " + fixed(total, 1) + "s");
  line(out, "  Checking stream integrity (NOT a losslessness check)...");
  // Decodes every component and compares its length with the recorded one; the result is dropped.
  // The output is already in place, so a failure here throws but leaves the file behind.
  read_qv7_file(output_path);
  line(out, "  Stream integrity OK");
  return size;
}

void print_results(const std::string& label, uint64_t input_size, uint64_t output_size,
                   std::optional<uint64_t> baseline_size, std::ostream& out) {
  line(out, "\n" + pad_right("Source", 25) + " " + pad_left("Size", 15) + " " + pad_left("Ratio", 8));
  line(out, std::string(50, '-'));
  line(out, pad_right("Input", 25) + " " + size_col(input_size, 12) + " B  " + pad_left("100.0%", 8));
  line(out, row(label, output_size, input_size));
  // A baseline of 0 counts as none given, which also keeps it from being a divisor below.
  if (!baseline_size || *baseline_size == 0) return;
  uint64_t base = *baseline_size;
  line(out, row("Baseline", base, input_size));
  if (output_size < base) {
    // The lead is measured against the smaller size: base 1000 and output 900 give 1000 / 900 - 1
    // = 11.1%. A tie falls to the other branch and reads 0.0%.
    double by = output_size == 0 ? std::numeric_limits<double>::infinity()
                                 : (static_cast<double>(base) / static_cast<double>(output_size) - 1) * 100;
    line(out, "\n  QV-7 beats baseline by " + fixed(by, 1) + "%");
  } else {
    line(out, "\n  Baseline beats QV-7 by " +
                  fixed((static_cast<double>(output_size) / static_cast<double>(base) - 1) * 100, 1) + "%");
  }
}

}  // namespace qv7::core
