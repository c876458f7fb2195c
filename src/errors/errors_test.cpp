/*
 * Pins the exact display and debug texts of the error types and checks how one layer's error is
 * carried inside the next. Most tests walk a table of errors and expected strings, where building
 * a row already exercises the implicit conversion from a variant struct, an inner error or a
 * fault. The layering and heap tests then look inside a wrapped error to see which alternative it
 * holds. Checks on faults also depend on where the fault is made: they expect this file's path,
 * and two of them the exact source line.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <source_location>

#include "base/os_error.hpp"
#include "errors/data_error.hpp"
#include "errors/ephemeral_heap_error.hpp"
#include "errors/fs_error.hpp"
#include "errors/ll_error.hpp"
#include "errors/sdk_context.hpp"
#include "errors/wal_flush_error.hpp"
#include "sdk/validation.hpp"

namespace tolv::errors {
namespace {

using base::debug_string;

// Builds a recognisable commit id: the given byte first, 0xab last and zeros between.
// commit_of(0x12) prints as "12", then 36 zeros, then "ab", so a text that drops, swaps or
// shortens bytes shows up at either end.
base::CommitId commit_of(uint8_t first) {
  base::CommitId::Bytes b{};
  b[0] = first;
  b[19] = 0xab;
  return base::CommitId(b);
}

// One client failure shared by the data and inode layer tables and the layering test, which lets
// them show that its text stays the same however deeply it is wrapped.
DataError unavailable_on_get_commit() {
  return DataError::sdk("get_commit", "acme/web", sdk::GrpcStatus(sdk::GrpcCode::Unavailable, ""));
}

TEST(DataError, DisplayTexts) {
  struct Case {
    DataError error;
    std::string text;
  };
  // Names stand between the text's single quotes but are escaped as quoted paths are, so a newline
  // comes out as a backslash and an n. The name with a zero byte needs its explicit length of 5,
  // since a plain literal would end at that byte. Operating-system wording is matched literally,
  // as in "No space left on device" with number 28 for ENOSPC.
  const Case cases[] = {
      {DataError::OrgNotFound{"acme"}, "org 'acme' not found"},
      {DataError::RepoNotFound{"acme", "web"}, "repo 'acme/web' not found"},
      // Names from callers and the service are escaped as paths are: no raw line break.
      {DataError::RepoNotFound{"acme", "re\npo"}, "repo 'acme/re\\npo' not found"},
      {DataError::RepoNotFound{"acme", std::string("a\0b\x01\xff", 5)},
       "repo 'acme/a\\0b\\u{1}\\xFF' not found"},
      {DataError::OrgNotFound{"ac\tme"}, "org 'ac\\tme' not found"},
      {DataError::ReadOnly{}, "repo is read-only"},
      {DataError::MountModeMismatch{"acme"},
       "org 'acme' is in 'mount all' mode; explicit mode required"},
      {DataError::CommitHasConflicts{commit_of(0x12)},
       "commit '12000000000000000000000000000000000000ab' has conflicts"},
      {DataError::NoActiveChange{},
       "no active change on this empty repo \u2014 write a file or run 'tolv new' first"},
      {unavailable_on_get_commit(),
       "get_commit on acme/web: code: 'The service is currently unavailable'"},
      {DataError::sdk("list_repos", "acme", sdk::check_list_repos("", std::nullopt).error()),
       "list_repos on acme: parameter validation"},
      {base::Fault::system(base::OsError(ENOSPC)),
       "system error: No space left on device (os error 28)"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(DataError, DebugForms) {
  struct Case {
    DataError error;
    std::string debug;
  };
  // Variants without data print as a bare name, those with data as a tuple. A client error prints
  // under the name Sdk although the variant's alternative is ErrorWithContext.
  const Case cases[] = {
      {DataError::OrgNotFound{"acme"}, "OrgNotFound(\"acme\")"},
      {DataError::RepoNotFound{"acme", "web"}, "RepoNotFound(\"acme\", \"web\")"},
      {DataError::ReadOnly{}, "ReadOnly"},
      {DataError::MountModeMismatch{"acme"}, "MountModeMismatch(\"acme\")"},
      {DataError::NoActiveChange{}, "NoActiveChange"},
      {unavailable_on_get_commit(),
       "Sdk(ErrorWithContext { context: SdkContext { op: \"get_commit\", resource: "
       "\"acme/web\" }, source: Vcs(Grpc(Status { code: Unavailable, source: None })) })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.error), c.debug);
  // The expected string is put together from the commit id's own debug form, so this checks only
  // the wrapping and does not repeat how an id prints its bytes.
  EXPECT_EQ(debug_string(DataError(DataError::CommitHasConflicts{commit_of(1)})),
            "CommitHasConflicts(" + debug_string(commit_of(1)) + ")");
  // Only the beginning is compared, because the line and column that follow the file name move
  // with edits to this file.
  EXPECT_TRUE(
      debug_string(DataError(base::Fault::internal("x")))
          .starts_with("Fault(Internal(\"x\", Location { file: \"src/errors/errors_test.cpp\""));
}

// The resource is free text, so an operation on two paths can name both in it. Display shows it
// bare, while debug quotes it.
TEST(SdkContext, Texts) {
  const SdkContext c("move_path", "a.txt -> b.txt");
  EXPECT_EQ(c.to_string(), "move_path on a.txt -> b.txt");
  EXPECT_EQ(debug_string(c), "SdkContext { op: \"move_path\", resource: \"a.txt -> b.txt\" }");
}

TEST(LlError, DisplayTexts) {
  struct Case {
    LlError error;
    std::string text;
  };
  // PathNotFound and Posix take an optional explanation: PathNotFound appends it in parentheses,
  // Posix after a colon, and without one the text simply ends earlier. The Stale row uses the
  // largest 64-bit unsigned value, which a signed conversion would print as -1. The data layer
  // rows at the end must read exactly as they do in the DataError table, with no prefix added.
  const Case cases[] = {
      {LlError::NotRepoInterior{5}, "inode 5 is not a repo child"},
      {LlError::OutsideRepoInterior{6}, "inode 6 is outside any repo interior"},
      {LlError::PathNotFound{7, "a.txt"}, "'a.txt' not found in inode 7"},
      {LlError::NotEmpty{8, "dir"}, "'dir' in inode 8 is not empty"},
      {LlError::SymlinkLoop{}, "symlink loop"},
      {LlError::IsDirectory{9}, "inode 9 is a directory"},
      {LlError::NotDirectory{10}, "inode 10 is not a directory"},
      {LlError::Unsupported{"hard links"}, "'hard links' is not supported"},
      {LlError::Posix{2}, "posix errno 2"},
      {LlError::Posix{22, "cannot move \"/a\" into itself"},
       "posix errno 22: cannot move \"/a\" into itself"},
      {LlError::PathNotFound{1, "acme", "its configuration was refused"},
       "'acme' not found in inode 1 (its configuration was refused)"},
      {LlError::NotMounted{"acme", "web"},
       "repo 'acme/web' is not mounted; run `tolv repo open web --org acme` to mount"},
      {LlError::Stale{18446744073709551615u}, "inode 18446744073709551615 is stale (detached)"},
      {LlError::InvalidArgument{"bad offset"}, "invalid argument: bad offset"},
      {DataError::RepoNotFound{"acme", "web"}, "repo 'acme/web' not found"},
      {unavailable_on_get_commit(),
       "get_commit on acme/web: code: 'The service is currently unavailable'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(LlError, DebugForms) {
  struct Case {
    LlError error;
    std::string debug;
  };
  // Here the optional explanation shows as an extra part, "why" in PathNotFound and a second tuple
  // element in Posix, and is left out entirely when absent. Unlike in the display text, a wrapped
  // data error is visible as Data(...). Strings are escaped, so a tab appears as a backslash and a
  // t.
  const Case cases[] = {
      {LlError::NotRepoInterior{5}, "NotRepoInterior(5)"},
      {LlError::OutsideRepoInterior{6}, "OutsideRepoInterior(6)"},
      {LlError::PathNotFound{3, "a.txt"}, "PathNotFound { parent: 3, name: \"a.txt\" }"},
      {LlError::NotEmpty{4, "d"}, "NotEmpty { parent: 4, name: \"d\" }"},
      {LlError::SymlinkLoop{}, "SymlinkLoop"},
      {LlError::IsDirectory{9}, "IsDirectory(9)"},
      {LlError::NotDirectory{10}, "NotDirectory(10)"},
      {LlError::Unsupported{"link"}, "Unsupported(\"link\")"},
      {LlError::Posix{2}, "Posix(2)"},
      {LlError::Posix{7, "too large"}, "Posix(7, \"too large\")"},
      {LlError::PathNotFound{1, "acme", "refused"},
       "PathNotFound { parent: 1, name: \"acme\", why: \"refused\" }"},
      {LlError::NotMounted{"acme", "web"}, "NotMounted { org: \"acme\", repo: \"web\" }"},
      {LlError::Stale{12}, "Stale { addr: 12 }"},
      {LlError::InvalidArgument{"x\ty"}, "InvalidArgument(\"x\\ty\")"},
      {DataError::ReadOnly{}, "Data(ReadOnly)"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.error), c.debug);
  // Passing true selects the multi-line form: one field per line, indented by four spaces, with a
  // comma after the last one too.
  EXPECT_EQ(debug_string(LlError(LlError::PathNotFound{3, "a"}), true),
            "PathNotFound {\n    parent: 3,\n    name: \"a\",\n}");
}

TEST(FsError, DisplayTexts) {
  struct Case {
    FsError error;
    std::string text;
  };
  // Paths are shown between double quotes, so a double quote inside one is escaped while the
  // single quote in "it's" stays as it is. A byte that is not UTF-8 appears as an escape such as
  // \xFF instead of reaching the text raw. NameTooLong gives the actual length first and the limit
  // second.
  const Case cases[] = {
      {FsError::InvalidPath{"/a//b", "empty component"}, "invalid path \"/a//b\": empty component"},
      {FsError::NonUtf8{"/acme/web/\xff.txt"}, "path contains non-UTF-8: \"/acme/web/\\xFF.txt\""},
      {FsError::NotFound{"/acme/web/main.c"}, "path not found: \"/acme/web/main.c\""},
      {FsError::NotFound{"/acme", "organisation \"acme\" is not open"},
       "path not found: \"/acme\" (organisation \"acme\" is not open)"},
      {FsError::NotFound{"/acme/web/say \"hi\""}, "path not found: \"/acme/web/say \\\"hi\\\"\""},
      {FsError::AlreadyExists{"/a/it's"}, "path already exists: \"/a/it's\""},
      {FsError::IsDirectory{"/a/d"}, "path is a directory: \"/a/d\""},
      {FsError::NotDirectory{"/a/f\n"}, "path is not a directory: \"/a/f\\n\""},
      {FsError::SymlinkLoop{"/a/loop"}, "symlink loop resolving \"/a/loop\""},
      {FsError::InvalidArgument{"cannot navigate above root directory"},
       "invalid argument: cannot navigate above root directory"},
      {FsError::NameTooLong{5000, 4096}, "name too long: 5000 > 4096"},
      {FsError::Unsupported{"hard links"}, "'hard links' is not supported"},
      {LlError::PathNotFound{7, "a.txt"}, "'a.txt' not found in inode 7"},
      {base::Fault::system(base::OsError(EIO)), "system error: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(Layering, InnerTextsPassThroughUnchanged) {
  // A read-only refusal of the data layer, wrapped by the inode layer and then the path API.
  const FsError fs = LlError(DataError::ReadOnly{});
  EXPECT_EQ(fs.to_string(), "repo is read-only");
  // These two must be ASSERTs: the next lines dereference what get_if returns, which is null when
  // another alternative is held.
  ASSERT_TRUE(fs.is<LlError>());
  ASSERT_TRUE(fs.get_if<LlError>()->is<DataError>());
  EXPECT_TRUE(fs.get_if<LlError>()->get_if<DataError>()->is<DataError::ReadOnly>());

  // The same two wrappings around a client failure must keep its operation and resource in the
  // text.
  const FsError client = LlError(unavailable_on_get_commit());
  EXPECT_EQ(client.to_string(),
            "get_commit on acme/web: code: 'The service is currently unavailable'");

  // A fault converts straight into whichever layer holds it.
  const FsError direct = base::Fault::internal("x");
  // Shows that the fault sits directly in FsError. Had it been wrapped in an LlError on the way,
  // this check would fail even though the text might look the same.
  EXPECT_TRUE(direct.is<base::Fault>());
  const LlError ll = base::Fault::internal("y");
  EXPECT_TRUE(ll.is<base::Fault>());
}

TEST(Layering, InvariantBreakShowsTheCallersPosition) {
  // Computes the source line of the statement directly below, which makes the error. The two must
  // stay adjacent, with nothing put between them, or the expected position is off.
  const uint32_t line = std::source_location::current().line() + 1;
  const LlError e = LlError::internal("inode refcount underflow");
  const base::Fault* f = e.get_if<base::Fault>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->position().file, "src/errors/errors_test.cpp");
  EXPECT_EQ(f->position().line, line);
  // The column is read back from the fault because compilers may report different columns for the
  // same call. File and line are checked independently above, so only the column's place in the
  // text is tested here.
  EXPECT_EQ(e.to_string(),
            "internal tolv bug: inode refcount underflow (at src/errors/errors_test.cpp:" +
                std::to_string(line) + ":" + std::to_string(f->position().column) + ")");
}

TEST(EphemeralHeapError, TextsAndConversion) {
  const EphemeralHeapError wrong = EphemeralHeapError::wrong_node_kind();
  EXPECT_EQ(wrong.to_string(), "ephemeral heap: wrong node kind for operation");
  EXPECT_EQ(debug_string(wrong), "WrongNodeKind");

  // The display text is the operating system's alone. Only the debug form reveals the Heap layer
  // around it.
  const EphemeralHeapError heap = EphemeralHeapError::heap(base::OsError(ENOMEM));
  EXPECT_EQ(heap.to_string(), "Cannot allocate memory (os error 12)");
  EXPECT_EQ(debug_string(heap), "Heap(Os { code: 12, message: \"Cannot allocate memory\" })");

  // As in the position test above, the conversion must stay on the very next line, since the fault
  // is expected to carry the place where from_heap_error was called.
  const uint32_t line = std::source_location::current().line() + 1;
  const LlError from_wrong = LlError::from_heap_error(wrong);
  const base::Fault* f = from_wrong.get_if<base::Fault>();
  ASSERT_NE(f, nullptr);
  // A wrong node kind becomes an internal fault, reported as a tolv bug, while an operating-system
  // failure of the heap becomes a system fault further down.
  EXPECT_EQ(f->kind(), base::Fault::Kind::Internal);
  EXPECT_EQ(f->position().line, line);
  EXPECT_EQ(from_wrong.to_string(),
            "internal tolv bug: ephemeral heap: wrong node kind for operation (at "
            "src/errors/errors_test.cpp:" +
                std::to_string(line) + ":" + std::to_string(f->position().column) + ")");
  // WrongNodeKind appears without quotes, unlike the message of a fault made from a string: the
  // fault keeps the error value itself and not just its text.
  EXPECT_TRUE(debug_string(from_wrong).starts_with("Fault(Internal(WrongNodeKind, Location {"));

  const LlError from_heap = LlError::from_heap_error(heap);
  // Stops the test here if no fault is held, because the checks below dereference the pointer from
  // get_if.
  ASSERT_TRUE(from_heap.is<base::Fault>());
  EXPECT_EQ(from_heap.get_if<base::Fault>()->kind(), base::Fault::Kind::System);
  EXPECT_EQ(from_heap.to_string(), "system error: Cannot allocate memory (os error 12)");
  // The OS error stays reachable for a caller that knows its type.
  ASSERT_NE(from_heap.get_if<base::Fault>()->error().get_if<base::OsError>(), nullptr);
}

// An inode layer error is shown inside Backend(...), with any data layer error nested further in,
// whereas a fault given directly appears as Fault(...) with no Backend around it.
TEST(WalFlushError, DebugForms) {
  EXPECT_EQ(debug_string(WalFlushError(LlError(DataError::ReadOnly{}))), "Backend(Data(ReadOnly))");
  EXPECT_EQ(debug_string(WalFlushError(LlError(LlError::Stale{4}))), "Backend(Stale { addr: 4 })");
  // Compared by prefix for the same reason as the other fault forms: the line and column come
  // after the file name.
  EXPECT_TRUE(debug_string(WalFlushError(base::Fault::system(base::OsError(EIO))))
                  .starts_with("Fault(System(Os { code: 5, message: \"Input/output error\" }, "
                               "Location { file: \"src/errors/errors_test.cpp\""));
}

}  // namespace
}  // namespace tolv::errors
