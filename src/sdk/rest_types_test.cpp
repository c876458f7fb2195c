/*
 * Feeds literal JSON bodies to from_json and compares the decoded fields, or the error text with
 * its path, line and column. The repository cases start from one sample record and change a single
 * key while keeping key order, so the expected columns can be counted by hand. Further tests cover
 * the listing page, records given as arrays, malformed bodies, the error body written back as
 * compact text, and UtcTime without any JSON around it. The tests share only constant text and do
 * not depend on each other's order.
 */
#include "sdk/rest_types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolv::sdk {
namespace {

// The key team appears twice. RepositoryRecordDecodes reads this text as it stands, while the
// helpers below pass it through nlohmann, which keeps one team with the last value. Expected
// columns are counted from this text, so changing a value or the key order shifts them.
const std::string kRepo =
    R"({"id":"r-1","org":"acme","name":"web","default_bookmark":"main",)"
    R"("head_change_id":"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz","created_at":"2024-05-01T10:00:00+02:00",)"
    R"("tags":{"team":"core","tier":"1","team":"infra"}})";

// A repository record with one key replaced or added.
std::string repo_with(const std::string& key, const std::string& value) {
  // ordered_json keeps the keys as written; plain json would sort them and move the columns. An
  // existing key is replaced in place, a new one goes to the end.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(kRepo);
  j[key] = nlohmann::ordered_json::parse(value);
  return j.dump();
}
// The remaining keys keep their order. Without name the dumped record is 179 characters long,
// which is the column in the missing field case.
std::string repo_without(const std::string& key) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(kRepo);
  j.erase(key);
  return j.dump();
}

TEST(RestTypes, RepositoryRecordDecodes) {
  auto r = Repo200ResponseRepo::from_json(kRepo);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->id, "r-1");
  EXPECT_EQ(r->org, "acme");
  EXPECT_EQ(r->name, "web");
  EXPECT_EQ(r->default_bookmark, "main");
  EXPECT_FALSE(r->upstream.has_value());
  EXPECT_EQ(r->created_at.to_rfc3339(), "2024-05-01T08:00:00Z");  // offset applied
  EXPECT_EQ(r->tags.at("team"), "infra");  // a repeated key keeps its last value
  EXPECT_EQ(r->tags.size(), 2u);
}

TEST(RestTypes, DecodingCases) {
  struct Case {
    std::string name;
    std::string body;
    // Empty: the record decodes. Else the exact error text.
    std::string error;
  };
  // For a scalar the column is that of its last character: null starts at column 82 and is
  // reported at 85. An array in place of a map is reported at its opening bracket, 165, and a
  // missing field at the record's closing brace.
  const Case cases[] = {
      {"unknown keys are skipped whatever their value",
       repo_with("visibility", R"({"deep":[1,{"x":null}]})"), ""},
      {"upstream null is absent", repo_with("upstream", "null"), ""},
      {"upstream holds any value", repo_with("upstream", R"({"url":"https://x"})"), ""},
      {"head_change_id null is refused", repo_with("head_change_id", "null"),
       "JSON deserialization error at path 'head_change_id': invalid type: null, expected a "
       "string at line 1 column 85"},
      {"tags as an array", repo_with("tags", R"(["a"])"),
       "JSON deserialization error at path 'tags': invalid type: sequence, expected a map at "
       "line 1 column 165"},
      {"tag value not a string", repo_with("tags", R"({"a":1})"),
       "JSON deserialization error at path 'tags.a': invalid type: integer `1`, expected a "
       "string at line 1 column 170"},
      {"created_at a word", repo_with("created_at", R"("yesterday")"),
       "JSON deserialization error at path 'created_at': invalid value: string \"yesterday\", "
       "expected an RFC 3339 formatted date and time string at line 1 column 140"},
      {"created_at a number", repo_with("created_at", "5"),
       "JSON deserialization error at path 'created_at': invalid type: integer `5`, expected an "
       "RFC 3339 formatted date and time string at line 1 column 130"},
      {"missing required field", repo_without("name"),
       "JSON deserialization error at path '.': missing field `name` at line 1 column 179"},
      {"record given as a string", R"("web")",
       "JSON deserialization error at path '.': invalid type: string \"web\", expected struct "
       "Repo200ResponseRepo at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = Repo200ResponseRepo::from_json(c.body);
    if (c.error.empty()) {
      // The streamed r.error() is evaluated only when the check fails, so it is not called on a
      // decoded record.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name << "\n" << c.body;
    }
  }
}

TEST(RestTypes, ListingPage) {
  // A missing next_cursor and a null one both give an empty optional, while has_more and repos
  // must be present.
  auto without_cursor = Repo200Response::from_json(R"({"has_more":false,"repos":[]})");
  ASSERT_TRUE(without_cursor.has_value());
  EXPECT_FALSE(without_cursor->next_cursor.has_value());

  auto null_cursor =
      Repo200Response::from_json(R"({"next_cursor":null,"has_more":true,"repos":[)" + kRepo + "]}");
  ASSERT_TRUE(null_cursor.has_value()) << null_cursor.error().to_string();
  EXPECT_FALSE(null_cursor->next_cursor.has_value());
  ASSERT_EQ(null_cursor->repos.size(), 1u);
  EXPECT_EQ(null_cursor->repos[0].name, "web");

  auto with_cursor =
      Repo200Response::from_json(R"({"next_cursor":"c2","has_more":true,"repos":[]})");
  ASSERT_TRUE(with_cursor.has_value());
  EXPECT_EQ(with_cursor->next_cursor, "c2");

  auto no_has_more = Repo200Response::from_json(R"({"repos":[]})");
  ASSERT_FALSE(no_has_more.has_value());
  EXPECT_EQ(no_has_more.error().to_string(),
            "JSON deserialization error at path '.': missing field `has_more` at line 1 column 12");

  // The failing element of the listing is named by its index.
  auto bad_element = Repo200Response::from_json(R"({"has_more":false,"repos":[)" + kRepo + "," +
                                                repo_without("created_at") + "]}");
  ASSERT_FALSE(bad_element.has_value());
  // Indexes count from zero, so the second element is repos[1]. The column is left out of the next
  // check because it depends on the length of both records.
  EXPECT_EQ(bad_element.error().path(), "repos[1]");
  EXPECT_TRUE(bad_element.error().message().starts_with("missing field `created_at` at line 1"));
}

TEST(RestTypes, SessionAnswer) {
  auto ok = Mp200Response::from_json(R"({"session_uri":"wss://mp/s/1","token":"t0k"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->session_uri, "wss://mp/s/1");
  EXPECT_EQ(ok->token.expose(), "t0k");
  EXPECT_EQ(base::debug_string(*ok),
            "Mp200Response { session_uri: \"wss://mp/s/1\", token: [REDACTED] }");

  // Unlike a key inside tags, a record's own field may not repeat. Column 38 is the end of the
  // second token key, before its value.
  auto twice = Mp200Response::from_json(R"({"session_uri":"u","token":"a","token":"b"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().to_string(),
            "JSON deserialization error at path '.': duplicate field `token` at line 1 column 38");

  // A multi-line body: the position is counted from the start of the failing line.
  auto multi = Mp200Response::from_json("{\n  \"session_uri\": 5\n}");
  ASSERT_FALSE(multi.has_value());
  // Two spaces, the 13-character quoted key, a colon, a space and the 5 make column 18.
  EXPECT_EQ(multi.error().message(),
            "invalid type: integer `5`, expected a string at line 2 column 18");
}

// A record may also arrive as an array of its fields in declared order. Too few elements give
// "invalid length" with the number found; too many give "trailing characters" without quoting the
// extra element.
TEST(RestTypes, ArrayForm) {
  auto ok = Mp200Response::from_json(R"(["wss://mp/s/1","t0k"])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->session_uri, "wss://mp/s/1");

  auto short_array = Mp200Response::from_json(R"(["wss://mp/s/1"])");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message(),
            "invalid length 1, expected struct Mp200Response with 2 elements at line 1 column 16");

  // The array form has no optional fields: details must be there (null is fine).
  EXPECT_TRUE(ErrorResponse::from_json(R"({"error":["c","m",null]})").has_value());
  auto no_details = ErrorResponse::from_json(R"({"error":["c","m"]})");
  ASSERT_FALSE(no_details.has_value());
  EXPECT_EQ(no_details.error().path(), "error");
  EXPECT_TRUE(no_details.error().message().starts_with(
      "invalid length 2, expected struct ErrorResponseItem with 3 elements"));
  auto one = ErrorResponse::from_json(R"([])");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(one.error().message().starts_with(
      "invalid length 0, expected struct ErrorResponse with 1 element at"));

  auto long_array = Mp200Response::from_json(R"(["u","t","extra"])");
  ASSERT_FALSE(long_array.has_value());
  EXPECT_TRUE(long_array.error().message().starts_with("trailing characters"));
  EXPECT_EQ(long_array.error().to_string().find("extra"), std::string::npos);
}

TEST(RestTypes, BodiesThatAreNotJson) {
  // The first character already fails, hence column 1; an empty body has no character to point at
  // and reports column 0.
  auto html = ErrorResponse::from_json("<html>");
  ASSERT_FALSE(html.has_value());
  EXPECT_TRUE(html.error().to_string().starts_with("JSON deserialization error at path '"));
  EXPECT_TRUE(html.error().message().ends_with(" at line 1 column 1"));

  auto empty = ErrorResponse::from_json("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().message().ends_with(" at line 1 column 0"));

  auto trailing = ErrorResponse::from_json(R"({"error":{"code":"c","message":"m"}} x)");
  ASSERT_FALSE(trailing.has_value());

  // A cut-off answer must not echo what it read: it may be a session token.
  auto cut = Mp200Response::from_json(R"({"session_uri":"u","token":"s3cr3t-t0ken)");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().to_string().find("s3cr3t"), std::string::npos) << cut.error().to_string();
  // The path still tells where the answer broke off, without the text read there.
  EXPECT_EQ(cut.error().path(), "token");

  // Nesting deep enough to exhaust a recursive walk is refused.
  const std::string deep = R"({"error":{"code":"c","message":"m","details":{"d":)" +
                           std::string(500, '[') + std::string(500, ']') + "}}}";
  auto too_deep = ErrorResponse::from_json(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(too_deep.error().message().starts_with("recursion limit exceeded"));
}

TEST(RestTypes, ErrorBodyWrittenBackCompact) {
  struct Case {
    std::string body;
    std::string compact;
  };
  // Covers details missing, null and present. The second case shows that the input's spacing and
  // key order are not kept. In the last, control characters come back as escapes, the slash and
  // the accented letter stay as they are, and the details keys are sorted, a before b.
  const Case cases[] = {
      {R"({"error":{"code":"not_found","message":"missing"}})",
       R"({"error":{"code":"not_found","message":"missing","details":null}})"},
      {R"({ "error" : { "details" : null, "message" : "m", "code" : "c" } })",
       R"({"error":{"code":"c","message":"m","details":null}})"},
      {R"({"error":{"code":"c","message":"m","details":{"a":1}}})",
       R"({"error":{"code":"c","message":"m","details":{"a":1}}})"},
      {R"({"error":{"code":"c","message":"line\nbreak \"q\" \\ \u0001 \b\f\r\t /é","details":{"b":[1.5,true,"x/y"],"a":{"z":null}}}})",
       "{\"error\":{\"code\":\"c\",\"message\":\"line\\nbreak \\\"q\\\" \\\\ \\u0001 \\b\\f\\r\\t "
       "/\xc3\xa9\",\"details\":{\"a\":{\"z\":null},\"b\":[1.5,true,\"x/y\"]}}}"},
  };
  for (const auto& c : cases) {
    auto e = ErrorResponse::from_json(c.body);
    ASSERT_TRUE(e.has_value()) << c.body << ": " << e.error().to_string();
    EXPECT_EQ(e->to_compact_json(), c.compact);
  }
}

TEST(RestTypes, DateTimes) {
  struct Case {
    std::string text;
    std::string utc;  // empty: refused
  };
  // Accepted texts are normalized to UTC: 23:30 at -01:30 becomes 01:00 the next day, and midnight
  // at +00:01 falls back into the previous year. Lowercase t and z and a space separator are
  // accepted; half a second is written as .500, and twelve fraction digits come out as nine.
  // Refused are a day the month lacks, hour 24, a missing offset or one without a colon, a dot
  // without digits, a trailing space and a one-digit month.
  const Case cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01 23:30:00-01:30", "2024-05-02T01:00:00Z"},
      {"2024-02-29T00:00:00.5Z", "2024-02-29T00:00:00.500Z"},
      {"2024-05-01T10:00:00.123456789123+00:00", "2024-05-01T10:00:00.123456789Z"},
      {"0001-01-01T00:00:00+00:01", "0000-12-31T23:59:00Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-05-01T24:00:00Z", ""},
      {"2024-05-01T10:00:00", ""},
      {"2024-05-01T10:00:00.Z", ""},
      {"2024-05-01T10:00:00+0200", ""},
      {"2024-05-01T10:00:00Z ", ""},
      {"2024-5-01T10:00:00Z", ""},
      {"yesterday", ""},
  };
  for (const auto& c : cases) {
    auto t = UtcTime::parse_rfc3339(c.text);
    if (c.utc.empty()) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(t->to_rfc3339(), c.utc) << c.text;
    }
  }
}

}  // namespace
}  // namespace tolv::sdk
