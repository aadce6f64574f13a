// The SSH stream set: twelve named streams, always in this order.
//
//   "meta"          varint line count n, then 1 if the input ended with "\n"
//                   (the decoder takes any other byte value as 0)
//   "templates"     every template text, in id order, joined with "\n"
//   "flags"         one byte per line: 0 verbatim, 1 raw message, 2 templated
//                   (the decoder rebuilds any value but 0 and 2 as 1)
//   "months", "days", "times", "hosts"
//                   the prefix field of each structured line (flag 1 or 2),
//                   joined with "\n"
//   "pids"          the process id of each structured line as a varint
//   "template_ids"  the template id of each templated line as a varint
//   "vars"          per templated line its values joined with "\x00";
//                   entries joined with "\n"
//   "rawmsgs"       the message of each flag-1 line, joined with "\n"
//   "verbatim"      each flag-0 line, joined with "\n"
//
// Text streams are Latin-1 (one byte per character). An empty stream and a
// stream of one empty entry are the same bytes; entries are read by count.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qv7::ssh {

inline constexpr std::array<std::string_view, 12> kStreamNames = {
    "meta", "templates", "flags", "months", "days", "times",
    "hosts", "pids", "template_ids", "vars", "rawmsgs", "verbatim"};

inline constexpr uint8_t kFlagVerbatim = 0;
inline constexpr uint8_t kFlagRawMessage = 1;
inline constexpr uint8_t kFlagTemplated = 2;

// Largest process id the stream set carries: its varint reader keeps 70
// bits. Lines with a larger id are stored verbatim.
inline constexpr unsigned __int128 kMaxPid = (static_cast<unsigned __int128>(1) << 70) - 1;

// The decoder refuses to rebuild more than this many bytes.
inline constexpr uint64_t kDecodeCeiling = uint64_t{1} << 34;

}  // namespace qv7::ssh
