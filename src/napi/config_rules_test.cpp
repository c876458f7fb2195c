/*
 * Pins down the value rules of the configuration without a JavaScript environment: first the free
 * conversion functions, then build_fs_config, which turns the converted JavaScript configuration
 * into the one the file system uses. Most tests loop over a table of inputs and expected results
 * and stream the input, so a failing row can be told apart. The build_fs_config tests start from
 * minimal() and change just the part under test. Expected errors are written out with their full
 * message, so a change of wording fails here too.
 */
#include "napi/config_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "napi/js_config.hpp"

namespace tolv::napi {
namespace {

TEST(ToU64, TruncatesAndSaturates) {
  EXPECT_EQ(*to_u64("x", 0.0), 0u);
  // -0.0 < 0 is false, so negative zero passes the sign check and counts as zero.
  EXPECT_EQ(*to_u64("x", -0.0), 0u);
  EXPECT_EQ(*to_u64("x", 1.5), 1u);
  EXPECT_EQ(*to_u64("x", 2.9), 2u);
  // 2^53 + 1 has no double of its own: the literal is already 2^53 before to_u64 sees it.
  EXPECT_EQ(*to_u64("x", 9007199254740993.0), 9007199254740992u);
  EXPECT_EQ(*to_u64("x", 18446744073709549568.0), 18446744073709549568u);  // below 2^64
  // Exactly 2^64, the first value that saturates. The limit has to be tested before the cast,
  // which is undefined for a double out of range.
  EXPECT_EQ(*to_u64("x", 18446744073709551616.0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*to_u64("x", 1e30), std::numeric_limits<uint64_t>::max());
}

TEST(ToU64, RefusesWhatIsNotANonNegativeFiniteNumber) {
  // -0.5 would truncate to 0, yet it is refused because the sign is checked before truncation.
  const struct {
    double value;
    const char* text;
  } cases[] = {{-1, "-1"},
               {-0.5, "-0.5"},
               {-1e-7, "-0.0000001"},
               {-1e21, "-1000000000000000000000"},
               {std::nan(""), "NaN"},
               {INFINITY, "inf"},
               {-INFINITY, "-inf"}};
  for (const auto& c : cases) {
    auto r = to_u64("limit", c.value);
    // Stops the test here, because error() may be called only on a result that holds no value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(),
              NapiError::invalid_arg(
                  std::string("limit must be a non-negative finite number, got ") + c.text));
  }
}

TEST(PlainNumberText, ShortestDigitsWithoutExponent) {
  // 123456.789 has the scientific form 1.23456789e+05, so the point goes after digit 5 + 1 = 6.
  // For 9.3e15 the digits "93" are padded with 16 - 2 = 14 zeros. Negative zero keeps its sign.
  const struct {
    double value;
    const char* text;
  } cases[] = {{0, "0"},
               {-0.0, "-0"},
               {-1, "-1"},
               {2.5, "2.5"},
               {-0.5, "-0.5"},
               {1e-7, "0.0000001"},
               {123456.789, "123456.789"},
               {1e21, "1000000000000000000000"},
               {9.3e15, "9300000000000000"},
               {NAN, "NaN"},
               {-INFINITY, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(plain_number_text(c.value), c.text) << c.text;
  // Digits that read back as 1e300 are a one and 300 zeros, not the double's exact expansion.
  EXPECT_EQ(plain_number_text(1e300), "1" + std::string(300, '0'));
  // The largest finite double: 17 digits and exponent 308 make 309 places, hence 292 zeros.
  EXPECT_EQ(plain_number_text(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
  // The smallest positive double needs just one digit to read back; exponent -324 puts 323 zeros
  // after the point.
  EXPECT_EQ(plain_number_text(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(EpochMillis, RoundsToTheNearestNanosecond) {
  // The division by 1000 rounds to a double, whose spacing near 1.7e9 seconds is 2^-22 s, about
  // 238 ns; that explains the 8 ns excess in the 1700000000123.25 row. For 1e-300 the binary shift
  // exceeds 128 bits, and the function leaves the nanoseconds at 0 without shifting.
  const struct {
    double ms;
    int64_t nanos;
  } cases[] = {{0, 0},
               {-0.0, 0},
               {1500, 1'500'000'000},
               {1.5, 1'500'000},
               {4e-7, 0},  // 0.4 ns
               {6e-7, 1},  // 0.6 ns
               {1e-300, 0},
               // ms / 1000 is a double first: its nearest nanosecond, not the decimal one.
               {1700000000123.25, 1'700'000'000'123'250'008},
               // Near the end of what the system clock counts.
               {9223372036854.0, 9'223'372'036'854'000'092}};
  for (const auto& c : cases) {
    auto t = system_time_from_epoch_millis(c.ms);
    ASSERT_TRUE(t.has_value()) << c.ms;
    // The stamp counts in 128 bits; the cast loses nothing because every row of this table fits in
    // 64.
    EXPECT_EQ(static_cast<int64_t>(t->time_since_epoch().count()), c.nanos) << c.ms;
  }
  // Past the year 2262, up to the last whole second below 2^63.
  const struct {
    double ms;
    int64_t secs;
  } wide[] = {{9223372036855.0, 9'223'372'036},
              {8.64e15, 8'640'000'000'000},  // the last day a JavaScript Date holds
              {9223372036854774784000.0, 9'223'372'036'854'774'784}};
  for (const auto& c : wide) {
    auto t = system_time_from_epoch_millis(c.ms);
    ASSERT_TRUE(t.has_value()) << c.ms;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(),
              c.secs)
        << c.ms;
  }
}

TEST(EpochMillis, RefusesNegativeNaNAndTooBig) {
  const std::string negative = "cannot convert float seconds to Duration: value is negative";
  const std::string too_big =
      "cannot convert float seconds to Duration: value is either too big or NaN";
  // Minus infinity reports "negative" because the sign is tested before infinity, while NaN fails
  // that comparison and falls to the second reason. The message shows the milliseconds as given,
  // -0.5 and not -0.0005. 2^64 seconds is stopped by the early range check, 2^63 only after the
  // split into seconds and nanoseconds.
  const struct {
    double ms;
    std::string message;
  } cases[] = {
      {-1, "invalid epoch_millis -1: " + negative},
      {-0.5, "invalid epoch_millis -0.5: " + negative},
      {-INFINITY, "invalid epoch_millis -inf: " + negative},
      {std::nan(""), "invalid epoch_millis NaN: " + too_big},
      {INFINITY, "invalid epoch_millis inf: " + too_big},
      {18446744073709551616000.0, "invalid epoch_millis 18446744073709552000000: " + too_big},
      // 2^63 seconds, the first value past what a stamp holds.
      {9223372036854775808000.0, "invalid epoch_millis 9223372036854776000000: " + too_big}};
  for (const auto& c : cases) {
    auto t = system_time_from_epoch_millis(c.ms);
    ASSERT_FALSE(t.has_value()) << c.ms;
    EXPECT_EQ(t.error(), NapiError::invalid_arg(c.message)) << t.error().reason;
  }
}

TEST(ParseRevision, Forms) {
  EXPECT_EQ(*parse_revision(std::nullopt, std::nullopt), std::nullopt);
  // The first star opens the result, the second the optional revision inside it.
  EXPECT_EQ(**parse_revision("main", std::nullopt), base::RevTarget::bookmark("main"));
  const std::string id(32, 'z');
  EXPECT_EQ(**parse_revision(std::nullopt, id), base::RevTarget::change(base::ChangeId()));
  // The id is malformed as well, so this message shows that the conflict is found before the id is
  // parsed.
  EXPECT_EQ(parse_revision("main", "not an id").error(),
            NapiError::invalid_arg("bookmark and change_id are mutually exclusive"));
  // Two letters make a byte, so 31 letters give 15 after rounding down. That differs from the
  // expected 16, and the extra note on the text's length is not added.
  EXPECT_EQ(parse_revision(std::nullopt, std::string(31, 'z')).error(),
            NapiError::invalid_arg("invalid reverse-hex change ID '" + std::string(31, 'z') +
                                   "': expected 16 bytes, got 15"));
  // The length is right here, so it is the character outside k to z that fails.
  EXPECT_EQ(parse_revision(std::nullopt, "0" + std::string(31, 'z')).error(),
            NapiError::invalid_arg("invalid reverse-hex change ID '0" + std::string(31, 'z') +
                                   "': invalid character: 0"));
}

TEST(LogLevel, OnlyExactNamesSelectALevel) {
  using runtime::trace::Level;
  EXPECT_EQ(log_level_from_name("error"), Level::Error);
  EXPECT_EQ(log_level_from_name("info"), Level::Info);
  EXPECT_EQ(log_level_from_name("debug"), Level::Debug);
  // "warn" has no branch of its own: it reaches Warn by the same fallback as unknown names and
  // other capitalisation.
  for (const char* other : {"warn", "trace", "INFO", "Debug", ""}) {
    EXPECT_EQ(log_level_from_name(std::string(other)), Level::Warn) << other;
  }
  EXPECT_EQ(log_level_from_name(std::nullopt), Level::Warn);
}

// The smallest configuration the tests build from: an organisation and a key, no repositories, and
// the optional parts absent.
JsTolvFileSystemConfig minimal() {
  JsTolvFileSystemConfig c;
  c.org = "acme";
  c.api_key = base::SecretString("k-acme");
  return c;
}

TEST(BuildFsConfig, OneOrganisationWithItsRepositories) {
  auto js = minimal();
  // The initialisers follow the order name, bookmark, change_id, read_only.
  js.repos = {{"a", "main", std::nullopt, std::nullopt},
              {"b", std::nullopt, std::string(32, 'z'), true}};
  auto c = build_fs_config(js);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->orgs.size(), 1u);
  const auto& org = c->orgs[0];
  EXPECT_EQ(org.name, "acme");
  EXPECT_EQ(org.api_key.expose(), "k-acme");
  ASSERT_EQ(org.repos.size(), 2u);
  EXPECT_EQ(org.repos[0].name, "a");
  EXPECT_EQ(org.repos[0].rev, base::RevTarget::bookmark("main"));
  // An absent readOnly means writable.
  EXPECT_FALSE(org.repos[0].read_only);
  EXPECT_EQ(org.repos[1].rev, base::RevTarget::change(base::ChangeId()));
  EXPECT_TRUE(org.repos[1].read_only);
  EXPECT_EQ(org.mounted_repos, std::nullopt);
  EXPECT_EQ(c->cache.disk.kind(), base::DiskCacheConfig::Kind::None);
  // Compared with the defaults themselves, so changing a default URL does not break this test.
  const auto defaults = base::FsConfig::defaults();
  EXPECT_EQ(c->api_base_url, defaults.api_base_url);
  EXPECT_EQ(c->vcs_url, defaults.vcs_url);
}

TEST(BuildFsConfig, MountedRepositories) {
  // An empty list gives no set, just like "all" and an absent value, so it does not mean "mount
  // nothing". Duplicates collapse: b, a, b becomes {a, b}.
  const struct {
    std::optional<JsMountedRepos> given;
    std::optional<std::set<std::string>> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {JsMountedRepos(std::string("all")), std::nullopt},
      {JsMountedRepos(std::vector<std::string>{}), std::nullopt},
      {JsMountedRepos(std::vector<std::string>{"b", "a", "b"}), std::set<std::string>{"a", "b"}},
  };
  for (const auto& c : cases) {
    auto js = minimal();
    js.mounted_repos = c.given;
    auto r = build_fs_config(js);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->orgs[0].mounted_repos, c.want);
  }
  for (const char* bad : {"ALL", "some", "", "a\"b\\\n"}) {
    auto js = minimal();
    js.mounted_repos = JsMountedRepos(std::string(bad));
    auto r = build_fs_config(js);
    ASSERT_FALSE(r.has_value());
    std::string quoted;
    // Quoted with the function the message itself uses, so this checks that the text is quoted,
    // not how each character is escaped.
    base::append_quoted(quoted, bad);
    EXPECT_EQ(
        r.error(),
        NapiError::invalid_arg(
            "mountedRepos must be an array of repo names or the string \"all\", got " + quoted));
  }
}

TEST(BuildFsConfig, DiskCacheBudget) {
  // An absent limit selects Auto, while a given number selects Enabled, even 0, which is kept as a
  // budget of zero bytes. 1.5 truncates to 1 and 1e30 saturates.
  const struct {
    std::optional<double> max;
    base::DiskCacheConfig::Kind kind;
    std::optional<uint64_t> want;
  } cases[] = {
      {std::nullopt, base::DiskCacheConfig::Kind::Auto, std::nullopt},
      {0.0, base::DiskCacheConfig::Kind::Enabled, 0},
      {1.5, base::DiskCacheConfig::Kind::Enabled, 1},
      {1e30, base::DiskCacheConfig::Kind::Enabled, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    auto js = minimal();
    js.cache = JsCacheConfig{JsDiskCacheConfig{"/var/cache/tolv", c.max}};
    auto r = build_fs_config(js);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->cache.disk.kind(), c.kind);
    EXPECT_EQ(*r->cache.disk.dir(), "/var/cache/tolv");
    EXPECT_EQ(r->cache.disk.max_size_bytes(), c.want);
  }
  auto js = minimal();
  js.cache = JsCacheConfig{JsDiskCacheConfig{"/d", -1.0}};
  // The label is the configuration's own name for the limit, not the JavaScript field
  // maxSizeBytes.
  EXPECT_EQ(build_fs_config(js).error(),
            NapiError::invalid_arg(
                "disk_cache.max_size_bytes must be a non-negative finite number, got -1"));
}

TEST(BuildFsConfig, EndpointsLoseOneTrailingV1) {
  // The suffix must end the text exactly: a final slash keeps "/v1", a doubled one loses just the
  // last, and "/v1" alone leaves an empty base.
  const struct {
    const char* given;
    const char* want;
  } cases[] = {{"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080"},
               {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
               {"http://h/v1/", "http://h/v1/"},
               {"http://h/v1/v1", "http://h/v1"},
               {"/v1", ""}};
  for (const auto& c : cases) {
    auto js = minimal();
    js.api_base_url = c.given;
    // Only the API base is trimmed; the VCS URL must come out with its "/v1" intact.
    js.vcs_url = "http://127.0.0.1:9090/v1";
    auto r = build_fs_config(js);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->api_base_url, c.want) << c.given;
    EXPECT_EQ(r->vcs_url, "http://127.0.0.1:9090/v1");
  }
}

TEST(BuildFsConfig, FirstFailingRepositoryEndsTheBuild) {
  auto js = minimal();
  // Both repositories are invalid, for different reasons; the expected message belongs to the
  // first, so the second's short id is not what gets reported.
  js.repos = {{"a", "main", "garbage", std::nullopt}, {"b", std::nullopt, "short", std::nullopt}};
  EXPECT_EQ(build_fs_config(js).error(),
            NapiError::invalid_arg("bookmark and change_id are mutually exclusive"));
}

}  // namespace
}  // namespace tolv::napi
