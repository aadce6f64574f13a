#pragma once

namespace qv7::page {

// The page up to the inlined decoder, and from the end of the decoder on.
extern const char* const kPageHead;
extern const char* const kPageTail;

}  // namespace qv7::page
