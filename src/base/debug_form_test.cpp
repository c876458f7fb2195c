/*
 * Pins the exact text that debug_string, duration_text and float_text give for sample values, in
 * the compact one-line layout and in the alternate one chosen by passing true. The small structs
 * describe themselves to a DebugWriter through debug_fmt, as a named record or a tuple, and Pair
 * nests a Point and a vector. Texts are compared whole, so a changed space, comma or escape fails
 * a test.
 */
#include "base/debug_form.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolv::base {
namespace {

struct Point {
  int x;
  std::optional<std::string> label;
  void debug_fmt(DebugWriter& w) const { w.record("Point").field("x", x).field("label", label).finish(); }
};

struct Pair {
  Point a;
  std::vector<int> v;
  void debug_fmt(DebugWriter& w) const { w.tuple("Pair").field(a).field(v).finish(); }
};

struct Bare {
  void debug_fmt(DebugWriter& w) const { w.record("Bare").finish(); }
};

TEST(DebugForm, CompactLayouts) {
  EXPECT_EQ(debug_string(Point{3, std::nullopt}), "Point { x: 3, label: None }");
  EXPECT_EQ(debug_string(Pair{{-1, "a"}, {1, 2}}), "Pair(Point { x: -1, label: Some(\"a\") }, [1, 2])");
  EXPECT_EQ(debug_string(Bare{}), "Bare");
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
}

TEST(DebugForm, AlternateLayoutIndentsNestedValues) {
  // Each level adds four spaces and each element ends in a comma, the last one too. Some is a
  // level of its own, so "a" sits at twelve spaces.
  EXPECT_EQ(debug_string(Pair{{1, "a"}, {7}}, true),
            "Pair(\n"
            "    Point {\n"
            "        x: 1,\n"
            "        label: Some(\n"
            "            \"a\",\n"
            "        ),\n"
            "    },\n"
            "    [\n"
            "        7,\n"
            "    ],\n"
            ")");
  // Values without elements or fields stay on one line even in this layout.
  EXPECT_EQ(debug_string(std::vector<int>{}, true), "[]");
  EXPECT_EQ(debug_string(Bare{}, true), "Bare");
}

TEST(DebugForm, QuotedTexts) {
  // The NUL case passes length 4 because a string built from the bare literal would end before the
  // NUL.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // valid UTF-8 kept
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},                          // invalid bytes escaped
      {"'", "\"'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.in), c.out) << c.in;
}

TEST(DebugForm, Durations) {
  using namespace std::chrono;
  // The unit follows the size of the value and trailing zeros are dropped: 103'250'000ns gives
  // 103.25ms, while 12'500'000'001ns needs all nine decimals.
  const struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0ns"},           {999ns, "999ns"},           {1500ns, "1.5µs"},
      {100ms, "100ms"},       {103'250'000ns, "103.25ms"}, {10s, "10s"},
      {1500ms, "1.5s"},       {12'500'000'001ns, "12.500000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text);
}

TEST(DebugForm, Floats) {
  // A whole number keeps ".0", so it can't be mistaken for an integer.
  EXPECT_EQ(float_text(2.0), "2.0");
  EXPECT_EQ(float_text(0.25), "0.25");
  EXPECT_EQ(float_text(0.1), "0.1");
  EXPECT_EQ(float_text(-3.0), "-3.0");
  EXPECT_EQ(float_text(1e20), "1e20");
  EXPECT_EQ(float_text(1.5e-7), "1.5e-7");
  EXPECT_EQ(float_text(0.0), "0.0");
}

TEST(DebugForm, ScalarsAndOptionals) {
  EXPECT_EQ(debug_string(true), "true");
  EXPECT_EQ(debug_string(uint8_t{255}), "255");
  EXPECT_EQ(debug_string(std::optional<int>{}), "None");
  // The 30 seconds are stored as 30000 milliseconds, yet print as 30s: the text depends on the
  // value, not on the duration's type.
  EXPECT_EQ(debug_string(std::optional<std::chrono::milliseconds>{std::chrono::seconds(30)}),
            "Some(30s)");
  EXPECT_EQ(debug_string('Z'), "'Z'");
}

}  // namespace
}  // namespace tolv::base
