/*
 * Runs the validators on tables of inputs and compares the failure codes they report, in order,
 * with the expected ones. The first three tests look at the reports themselves, including their
 * text form; the last goes through the `check_` functions and looks at the error a failing report
 * turns into. Nothing is sent and no state is shared between tests, so they can run in any order.
 */
#include "sdk/validation.hpp"

#include <gtest/gtest.h>

namespace tolv::sdk {
namespace {

// A valid id, made of the lowest letter allowed. The change-id cases derive from it by altering
// its length, its case or a single character.
const std::string kChangeId(32, 'k');

// The codes of one parameter's failures, in check order.
std::vector<std::string> codes(const ValidationErrors& r, std::string_view group,
                               std::string_view param) {
  std::vector<std::string> out;
  // A parameter without failures gives a null pointer, which becomes an empty list here, so `{}`
  // in the tables means that the parameter passed.
  if (const auto* f = r.failures(group, param)) {
    for (const auto& x : *f) out.push_back(x.code);
  }
  return out;
}

using Codes = std::vector<std::string>;

TEST(Validation, RepositoryRequest) {
  struct Case {
    std::string org, repo;
    Codes org_codes, repo_codes;
  };
  const Case cases[] = {
      {"acme", "web", {}, {}},
      {"\xc3\xa9", "\xc3\xa9", {}, {}},  // one character is enough
      {"", "web", {"length"}, {}},
      {"acme", "", {}, {"length"}},
      {"", "", {"length"}, {"length"}},
      {"acme", ".", {}, {"dot_segment"}},
      {"..", "web", {"dot_segment"}, {}},
      {"acme", "...", {}, {}},
      {"acme", "a/b", {}, {}},  // sent as one escaped segment
  };
  for (const auto& c : cases) {
    const ValidationErrors r = validate_get_repo(c.org, c.repo);
    EXPECT_EQ(codes(r, "path", "org"), c.org_codes) << c.org << "/" << c.repo;
    EXPECT_EQ(codes(r, "path", "repo"), c.repo_codes) << c.org << "/" << c.repo;
    // The report has to be empty exactly when both lists are, which also catches a failure filed
    // under some other group or parameter.
    EXPECT_EQ(r.empty(), c.org_codes.empty() && c.repo_codes.empty());
  }
  // An empty repo with org acme: one failure, under path and repo, with its parameters.
  const ValidationErrors r = validate_get_repo("acme", "");
  EXPECT_EQ(r.failing_params(), 1u);
  ASSERT_NE(r.failures("path", "repo"), nullptr);
  const ValidationFailure& f = r.failures("path", "repo")->front();
  EXPECT_EQ(f.params.at("min"), 1);
  EXPECT_EQ(f.params.at("value"), "");
}

TEST(Validation, ListingLimit) {
  struct Case {
    std::optional<int64_t> limit;
    bool ok;
  };
  // The values sit on both sides of each bound: 0 and 1, 100 and 101. The negative ones show that
  // the comparison is signed.
  const Case cases[] = {{std::nullopt, true}, {1, true},   {100, true},       {0, false},
                        {101, false},         {-1, false}, {INT64_MIN, false}};
  for (const auto& c : cases) {
    const ValidationErrors r = validate_list_repos("acme", c.limit);
    // The -999 only labels the absent limit in a failure message; it is not passed to the
    // validator.
    EXPECT_EQ(r.empty(), c.ok) << c.limit.value_or(-999);
    if (!c.ok) {
      EXPECT_EQ(codes(r, "query", "limit"), Codes{"range"});
      const auto& p = r.failures("query", "limit")->front().params;
      EXPECT_EQ(p.at("min"), 1);
      EXPECT_EQ(p.at("max"), 100);
      EXPECT_EQ(p.at("value"), *c.limit);
    }
  }
  // Both groups at once, path first.
  const ValidationErrors both = validate_list_repos("", 0);
  // The keys print as "max", "min", "value" because the parameters are held in a sorted map, not
  // in the order the validator lists them.
  EXPECT_EQ(
      both.to_string(),
      R"(path.org: length {"min":1,"value":""}; query.limit: range {"max":100,"min":1,"value":0})");
}

TEST(Validation, SessionChangeId) {
  std::string upper = kChangeId;
  // Shifts each letter to upper case: 'k' is 10 after 'a', so it becomes 'K', 10 after 'A'.
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  struct Case {
    std::string change_id;
    Codes failures;
  };
  // Dropping one letter gives 31 characters and adding one gives 33. The cases ending in a newline
  // have 32 and 33 characters: the first has the right length but a wrong character, and the
  // second would pass a pattern whose `$` also matches before a final newline.
  const Case cases[] = {
      {"zyxwvutsrqponmlkzyxwvutsrqponmlk", {}},
      {kChangeId, {}},
      {upper, {"regex"}},
      {kChangeId.substr(1), {"regex"}},
      {kChangeId + "k", {"regex"}},
      {kChangeId.substr(1) + "\n", {"regex"}},
      {kChangeId + "\n", {"regex"}},
      {kChangeId.substr(1) + "a", {"regex"}},
      {"", {"length", "regex"}},
  };
  for (const auto& c : cases) {
    const ValidationErrors r = validate_create_mp_session("acme", "web", c.change_id);
    EXPECT_EQ(codes(r, "path", "change_id"), c.failures) << c.change_id;
    // The empty id has two failures but still counts as one failing parameter.
    EXPECT_EQ(r.failing_params(), c.failures.empty() ? 0u : 1u);
  }
  // Every check runs: all three path parameters at once.
  const ValidationErrors all = validate_create_mp_session("", ".", "");
  EXPECT_EQ(codes(all, "path", "org"), Codes{"length"});
  EXPECT_EQ(codes(all, "path", "repo"), Codes{"dot_segment"});
  EXPECT_EQ(codes(all, "path", "change_id"), (Codes{"length", "regex"}));
}

TEST(Validation, FailureIsAClientErrorNamedParameterValidation) {
  // At least one failing call for each of the three `check_` functions, so each is shown to
  // produce the same kind of error.
  const auto fails = {
      check_get_repo("", "web"),
      check_get_repo("acme", ".."),
      check_list_repos("acme", 101),
      check_create_mp_session("acme", "web", "nope"),
  };
  for (const auto& r : fails) {
    ASSERT_FALSE(r.has_value());
    const SdkError e = r.error();
    // The plain text carries only the message; the cause is found through the error object, or in
    // the alternate and debug forms compared at the end.
    EXPECT_EQ(e.to_string(), "parameter validation");
    const GeneralError* g = r.error().get_if<GeneralError>();
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->find<ValidationErrors>(), nullptr);
    EXPECT_FALSE(g->find<ValidationErrors>()->empty());
  }
  EXPECT_TRUE(check_get_repo("acme", "web").has_value());
  EXPECT_TRUE(check_list_repos("acme", std::nullopt).has_value());
  EXPECT_TRUE(check_create_mp_session("acme", "web", kChangeId).has_value());

  const auto dot = check_get_repo("acme", "..");
  EXPECT_EQ(dot.error().to_string_alternate(),
            R"(parameter validation: path.repo: dot_segment {"value":".."})");
  EXPECT_EQ(base::debug_string(dot.error()),
            "Client(parameter validation\n\nCaused by:\n    path.repo: dot_segment "
            "{\"value\":\"..\"})");
}

}  // namespace
}  // namespace tolv::sdk
