// Diagnostic lines on standard error, each written with one call so that the lines of different
// threads never interleave.
#pragma once

#include <cstdio>
#include <string>

namespace orvelle {

inline void write_diagnostic(std::string line) {
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace orvelle
