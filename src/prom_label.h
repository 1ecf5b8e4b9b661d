// Label values as Prometheus' text format carries them: pure.
#pragma once

#include <cstddef>

// The most bytes one byte of a value becomes: a byte that is not part of
// UTF-8 becomes U+FFFD's three, a backslash or quote two.
inline constexpr size_t LabelBytesPerByte = 3;

// `text` as a label value, between its quotes: backslash, double quote and
// newline written as \\, \" and \n, and each maximal stretch of bytes that
// is not UTF-8 (a stray or missing continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF) as one U+FFFD, as decoders do. A
// reader that meets either raw would refuse the whole file. Into `out`,
// terminated; false, with `out` empty, when it does not fit in `size`.
bool escape_label_value(const char* text, char* out, size_t size);
