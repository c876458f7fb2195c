// What the fuzz targets share: the record framing of an input, the seed corpus helpers, and the
// way a target reports a broken property (a finding like a crash).
//
// Each target defines `LLVMFuzzerTestOneInput` and `tolv::fuzz::seeds()`; driver.cpp runs it
// under libFuzzer or, where the engine is missing, under a plain mutation loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tolv::fuzz {

// Inputs that carry several parts (updates in order, the sides of a conflict, an ignore file
// and the paths asked of it) separate them with this pair of ASCII record separators.
inline constexpr std::string_view kRecordSeparator = "\x1e\x1e";

std::vector<std::string_view> split_records(const std::uint8_t* data, std::size_t size);
std::string join_records(const std::vector<std::string>& records);

// The seed inputs of the target, built from the repository's test fixtures.
std::vector<std::string> seeds();

// The text of a file of the source tree (path relative to the root); empty when unreadable.
std::string read_source_file(std::string_view relative_path);
// The contents of every string literal of a C++ source file of the tree, plain ("..." with the
// usual escapes) and raw (R"(...)"), in order. Adjacent literals stay separate.
std::vector<std::string> string_literals(std::string_view relative_path);
std::string from_hex(std::string_view hex);

// Reports a broken property of the code under test and aborts: the input is kept as a finding.
[[noreturn]] void fail(std::string_view what);
inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

}  // namespace tolv::fuzz
