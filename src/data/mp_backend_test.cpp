// The multiplayer backend against a real Yjs session server (testdata/mp_server.js: yjs,
// y-protocols and a WebSocket server in node).
#include "data/mp_backend.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "data/mp_socket.hpp"
#include "data/test_support.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "runtime/trace_capture.hpp"
#include "sdk/repo.hpp"

namespace tolv::data {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// One node process serving one session document.
class MpServer {
 public:
  explicit MpServer(const std::string& mode = "normal") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("node", "node", TOLV_MP_SERVER_JS, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    port_ = call({{"cmd", "start"}, {"mode", mode}})["port"].get<int>();
  }
  ~MpServer() {
    ::kill(pid_, SIGCONT);  // a test that failed during a stall
    fclose(to_);
    fclose(from_);
    int status;
    waitpid(pid_, &status, 0);
  }

  json call(const json& cmd) {
    auto line = cmd.dump() + "\n";
    fputs(line.c_str(), to_);
    fflush(to_);
    std::string reply;
    int c;
    while ((c = fgetc(from_)) != EOF && c != '\n') reply.push_back(static_cast<char>(c));
    auto j = json::parse(reply);
    if (j.contains("error")) throw std::runtime_error(j["error"].get<std::string>());
    return j;
  }

  std::string uri(std::string path = "/session") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  void seed(const std::map<std::string, std::pair<std::string, int>>& files) {
    json f = json::object();
    for (const auto& [p, cm] : files) f[p] = {{"content", hex(cm.first)}, {"mode", cm.second}};
    call({{"cmd", "seed"}, {"files", f}});
  }
  json files() { return call({{"cmd", "files"}})["files"]; }
  // Whether the server's document holds `content` at `path`.
  bool holds(const std::string& path, const std::string& content) {
    json f = files();
    return f.contains(path) && f[path]["content"] == hex(content);
  }
  // Stops and resumes the server's process: a stall, as a paused server or a network hiccup.
  void stop() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
  FILE* to_;
  FILE* from_;
  int port_ = 0;
};

// Waits (bounded) until `pred` holds.
template <class P>
bool wait_until(P pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

const MpOptions kFast{.initial_sync_timeout = 400ms, .index_delay = 5ms};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow every step several times: timings are not checked under them.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// How a failure of the connection (not of ours) reads after "mp_connect on {uri}: ".
const std::string kUnavailable = "code: 'The service is currently unavailable', message: ";

class MpBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rt_ = std::make_unique<runtime::Runtime>("mp-test", 4); }
  static void TearDownTestSuite() { rt_.reset(); }

  template <class T>
  static T run(asio::awaitable<T> task) {
    return runtime::block_on(rt_->executor(), std::move(task));
  }

  static DataResult<std::shared_ptr<MpBackend>> connect(const std::string& uri,
                                                        std::string token = "tok",
                                                        MpOptions options = kFast) {
    return run(MpBackend::connect(uri, base::SecretString(token), nullptr, options));
  }

  static std::vector<std::string> names(const std::vector<TreeItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
  }

  static inline std::unique_ptr<runtime::Runtime> rt_;
};

const base::ChangeId kChange{};

TEST_F(MpBackendTest, InitialSyncServesSeededFiles) {
  MpServer server;
  server.seed({{"docs/guide.txt", {"hello", 100644}},
               {"docs/deep/x.md", {"x", 100644}},
               {"run.sh", {"#!/bin/sh", 100755}}});
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;

  auto root = run(b.get_commit(base::CommitId{}));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->to_string(), "81354a82551891ca9645887e4ed318b2010ba20c");
  auto top = run(b.list_tree(*root));
  ASSERT_TRUE(top);
  EXPECT_EQ(names(*top), (std::vector<std::string>{"docs", "run.sh"}));
  EXPECT_EQ((*top)[0].kind, EntryKind::Directory);
  EXPECT_EQ((*top)[1].mode, 100755u);
  EXPECT_EQ((*top)[1].size, 9u);

  auto docs = run(b.list_tree(std::get<TreeItem::Tree>((*top)[0].object).oid));
  ASSERT_TRUE(docs);
  ASSERT_EQ(names(*docs), (std::vector<std::string>{"deep", "guide.txt"}));
  auto blob = std::get<TreeItem::Blob>((*docs)[1].object).oid;
  EXPECT_EQ(run(b.get_blob(blob, 1, 3, 3)).value(), "ell");
  EXPECT_EQ(run(b.read_content("docs/guide.txt", 0, 0)), std::optional<std::string>("hello"));
  EXPECT_EQ(run(b.read_content("docs", 0, 0)), std::nullopt);
  EXPECT_EQ(run(b.content_size("run.sh")), std::optional<uint64_t>(9));
  EXPECT_EQ(b.peer_count(), 0u);
  EXPECT_FALSE(b.is_cacheable());
}

// Connect returns once the server's answer to its SyncStep1 is in, however long that takes
// after the server's first frames: the whole document is there when connect returns.
TEST_F(MpBackendTest, ConnectReturnsWithTheWholeDocumentOfASlowServer) {
  MpServer server("slow_answer");
  std::map<std::string, std::pair<std::string, int>> files;
  for (int i = 0; i < 50; ++i) files["f/" + std::to_string(i)] = {std::to_string(i), 100644};
  server.seed(files);
  auto mp = connect(server.uri(), "tok", MpOptions{.initial_sync_timeout = 5s});
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto f = run((*mp)->list_tree(dir_id("f")));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 50u);
  EXPECT_EQ(run((*mp)->read_content("f/49", 0, 0)), std::optional<std::string>("49"));

  // The limit is on the server's first frame (its SyncStep1 comes at once): an answer later
  // than it still completes the join.
  MpServer slower("slow_answer");
  slower.seed(files);
  auto late = connect(slower.uri(), "tok", MpOptions{.initial_sync_timeout = 150ms});
  ASSERT_TRUE(late) << late.error().to_string();
  EXPECT_EQ(run((*late)->read_content("f/49", 0, 0)), std::optional<std::string>("49"));
}

// A server that never answers the join but keeps sending other frames (queries, text, pings)
// cannot hold the join for ever: it ends once the silence limit has passed without the answer
// or bytes of it. The timeout is no internal fault.
TEST_F(MpBackendTest, AJoinWhoseServerChattersButNeverAnswersTimesOut) {
  MpServer server("chatty_mute");
  const auto start = std::chrono::steady_clock::now();
  auto mp = connect(server.uri(), "tok",
                    MpOptions{.initial_sync_timeout = 300ms, .silence_limit = 1500ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(mp);
  const std::string text = mp.error().to_string();
  EXPECT_NE(text.find("initial sync timed out: other frames but no answer from the server "
                      "within 1500ms"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("internal tolv bug"), std::string::npos) << text;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s) << text;
}

// A server that sends its first frame and then never answers fails the join once nothing has
// arrived for the silence limit: answers to pings do not count (the join sends none). The
// timeout is no internal fault.
TEST_F(MpBackendTest, AJoinThatHearsNothingMoreTimesOutAfterTheSilenceLimit) {
  MpServer server("mute_answer");
  const auto start = std::chrono::steady_clock::now();
  auto mp = connect(server.uri(), "SECRET-TOKEN",
                    MpOptions{.initial_sync_timeout = 300ms, .silence_limit = 1500ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(mp);
  const std::string text = mp.error().to_string();
  EXPECT_EQ(text.rfind("mp_connect on " + server.uri() + ": ", 0), 0u) << text;
  EXPECT_NE(text.find("initial sync timed out: no answer from the server within 1500ms"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("internal tolv bug"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s);
}

TEST_F(MpBackendTest, UnknownTreeIdListsNothing) {
  MpServer server;
  server.seed({{"a.txt", {"a", 100644}}});
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto snap = run((*mp)->snapshot(kChange, ""));
  ASSERT_TRUE(snap);
  auto listed = run((*mp)->list_tree(*snap));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(MpBackendTest, ReadsAndDigestsFollowTheDocumentSchema) {
  MpServer server;
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  // The digest is a function of the set of files (path, content, mode), whatever order they
  // came in and whatever came and went meanwhile.
  const auto digest = [&] { return run(b.snapshot(kChange, "")).value().to_string(); };
  EXPECT_EQ(digest(), "6fd3da05b829b6569b2edac6e198e9b2f4612239");
  ASSERT_TRUE(run(b.create_file(kChange, "a.txt", "hi", std::nullopt)));
  const std::string one = digest();
  EXPECT_EQ(one, "314f5eda4043df47e6716436e5f868dcab06e406");
  ASSERT_TRUE(run(b.create_file(kChange, "b.txt", "hi", std::nullopt)));
  const std::string two = digest();
  ASSERT_TRUE(run(b.set_mode(kChange, "b.txt", 100755)));
  const std::string executable = digest();
  ASSERT_TRUE(run(b.delete_path(kChange, "a.txt")));
  ASSERT_TRUE(run(b.delete_path(kChange, "b.txt")));
  ASSERT_TRUE(run(b.create_file(kChange, "b.txt", "hi", std::nullopt)));
  EXPECT_NE(digest(), one);  // the same content under another path
  ASSERT_TRUE(run(b.create_file(kChange, "a.txt", "hi", std::nullopt)));
  EXPECT_EQ(digest(), two);
  EXPECT_NE(executable, two);
  ASSERT_TRUE(run(b.move_path(kChange, "b.txt", "c.txt")));
  ASSERT_TRUE(run(b.move_path(kChange, "c.txt", "b.txt")));
  EXPECT_EQ(digest(), two);
  ASSERT_TRUE(run(b.delete_path(kChange, "b.txt")));
  EXPECT_EQ(digest(), one);

  struct Cut {
    uint64_t offset, length;
    std::string want;
  };
  ASSERT_TRUE(run(b.modify_file(kChange, "a.txt", "hello")));
  for (const Cut& c : {Cut{2, 0, "llo"}, Cut{1, 2, "el"}, Cut{10, 0, ""}, Cut{3, 100, "lo"}}) {
    EXPECT_EQ(run(b.read_content("a.txt", c.offset, c.length)), c.want) << c.offset;
  }

  auto missing = run(b.set_mode(kChange, "nope", 100755));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "set_mode on nope: " + missing.error().source.to_string());
  EXPECT_NE(missing.error().source.to_string().find("file not in CRDT"), std::string::npos);
  auto no_blob = run(b.get_blob(base::CommitId{}, 0, 0, std::nullopt));
  ASSERT_FALSE(no_blob);
  EXPECT_NE(no_blob.error().to_string().find("blob not in CRDT"), std::string::npos);
}

TEST_F(MpBackendTest, LocalMutationsReachTheServer) {
  MpServer server;
  server.seed({{"old.txt", {"old", 100644}}});
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;

  ASSERT_TRUE(run(b.create_file(kChange, "src/main.c", "", std::nullopt)));
  ASSERT_TRUE(run(b.modify_file(kChange, "src/main.c", "int main;")));
  ASSERT_TRUE(run(b.snapshot(kChange, "")));
  ASSERT_TRUE(run(b.set_mode(kChange, "old.txt", 100755)));
  ASSERT_TRUE(run(b.set_symlink(kChange, "link", "src/main.c")));
  EXPECT_TRUE(wait_until([&] {
    auto f = server.files();
    return f.contains("src/main.c") && f["src/main.c"]["content"] == hex("int main;") &&
           f["old.txt"]["mode"] == 100755 && f.contains("link") &&
           f["link"]["symlink_target"] == "src/main.c" && f["link"]["mode"] == 120000;
  })) << server.files().dump();
}

TEST_F(MpBackendTest, DirectoryMovesAndDeletesTakeEverythingBelow) {
  MpServer server;
  server.seed({{"d/a.txt", {"a", 100644}},
               {"d/sub/b.txt", {"b", 100755}},
               {"dx.txt", {"x", 100644}},
               {"e/c.txt", {"c", 100644}}});
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;

  ASSERT_TRUE(run(b.move_path(kChange, "d", "m")));
  ASSERT_TRUE(run(b.delete_path(kChange, "e")));
  EXPECT_EQ(run(b.read_content("m/sub/b.txt", 0, 0)), std::optional<std::string>("b"));
  EXPECT_EQ(run(b.read_content("d/a.txt", 0, 0)), std::nullopt);
  EXPECT_EQ(run(b.read_content("e/c.txt", 0, 0)), std::nullopt);
  EXPECT_EQ(run(b.read_content("dx.txt", 0, 0)), std::optional<std::string>("x"));
  EXPECT_TRUE(wait_until([&] {
    auto f = server.files();
    return f.size() == 3 && f.contains("m/a.txt") && f.contains("dx.txt") &&
           f.contains("m/sub/b.txt") && f["m/sub/b.txt"]["mode"] == 100755;
  })) << server.files().dump();
}

TEST_F(MpBackendTest, RemoteEditsSignalAndReportChangedPaths) {
  MpServer server;
  server.seed({{"a.txt", {"one", 100644}}, {"b.txt", {"bee", 100644}}});
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  auto updates = b.remote_updates();
  auto events = b.subscribe();
  ASSERT_TRUE(updates && events);

  server.call({{"cmd", "edit"}, {"path", "a.txt"}, {"content", hex("two!")}});
  auto changed = [&]() -> asio::awaitable<bool> { co_return co_await updates->changed(); };
  EXPECT_TRUE(run(changed()));
  EXPECT_GE(updates->borrow(), 1u);
  auto ev = run(events->recv());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, MpEvent::Kind::RemoteChange);
  EXPECT_EQ(b.take_changed_paths(),
            (std::vector<ChangedPath>{{"a.txt", ChangedPath::Kind::Modified}}));
  EXPECT_TRUE(b.take_changed_paths().empty());
  EXPECT_EQ(run(b.read_content("a.txt", 0, 0)), std::optional<std::string>("two!"));

  server.call({{"cmd", "rename"}, {"from", "b.txt"}, {"to", "c.txt"}});
  std::vector<ChangedPath> got;
  EXPECT_TRUE(wait_until([&] {
    auto more = b.take_changed_paths();
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= 2;
  }));
  EXPECT_EQ(got, (std::vector<ChangedPath>{{"b.txt", ChangedPath::Kind::Deleted},
                                           {"c.txt", ChangedPath::Kind::Added}}));
}

// A peer's edit that a local mutation reads into the index before the watcher's pass does is
// reported all the same, and once.
TEST_F(MpBackendTest, APeersEditTheIndexTakesInWithALocalWriteIsStillReported) {
  MpServer server;
  server.seed({{"a.txt", {"one", 100644}}});
  auto mp =
      connect(server.uri(), "tok", MpOptions{.initial_sync_timeout = 400ms, .index_delay = 1s});
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  auto updates = b.remote_updates();
  ASSERT_TRUE(updates);
  server.call({{"cmd", "edit"}, {"path", "a.txt"}, {"content", hex("two")}});
  // In the document, not yet in the index: the watcher waits its delay.
  ASSERT_TRUE(wait_until([&] {
    auto doc = b.doc();
    auto txn = doc.read();
    auto fs = txn.find_map("fs");
    auto file = fs ? fs->get(txn, "a.txt") : std::nullopt;
    return file && file->map() && read_file_map(txn, *file->map()).content == "two";
  }));
  ASSERT_TRUE(run(b.create_file(kChange, "mine.txt", "m", std::nullopt)));
  EXPECT_EQ(run(b.read_content("a.txt", 0, 0)), std::optional<std::string>("two"));
  auto changed = [&]() -> asio::awaitable<bool> { co_return co_await updates->changed(); };
  EXPECT_TRUE(run(changed()));
  EXPECT_EQ(b.take_changed_paths(),
            (std::vector<ChangedPath>{{"a.txt", ChangedPath::Kind::Modified}}));
  ASSERT_TRUE(run(b.modify_file(kChange, "mine.txt", "n")));
  EXPECT_TRUE(run(changed()));
  EXPECT_TRUE(b.take_changed_paths().empty());
}

// A file stays as the document was made with it until someone sets it again, even with the
// bytes it held: that is a change of the path for whoever follows it.
TEST_F(MpBackendTest, AFileIsUntouchedUntilItsEntryIsSetAgain) {
  MpServer server;
  server.seed({{"a.txt", {"one", 100644}}, {"b.txt", {"bee", 100644}}});
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  EXPECT_TRUE(run(b.entry_untouched("a.txt")));
  EXPECT_FALSE(run(b.entry_untouched("missing.txt")));

  server.call({{"cmd", "edit"}, {"path", "a.txt"}, {"content", hex("one")}});
  std::vector<ChangedPath> got;
  EXPECT_TRUE(wait_until([&] {
    auto more = b.take_changed_paths();
    got.insert(got.end(), more.begin(), more.end());
    return !got.empty();
  }));
  EXPECT_EQ(got, (std::vector<ChangedPath>{{"a.txt", ChangedPath::Kind::Modified}}));
  EXPECT_FALSE(run(b.entry_untouched("a.txt")));
  EXPECT_TRUE(run(b.entry_untouched("b.txt")));
  EXPECT_EQ(run(b.read_content("a.txt", 0, 0)), std::optional<std::string>("one"));

  // A local write ends it as well.
  ASSERT_TRUE(run(b.modify_file(kChange, "b.txt", "bee")));
  EXPECT_FALSE(run(b.entry_untouched("b.txt")));
}

// A file's inode keeps the content id it was looked up with until the reset that follows an
// update reaches it; a read in between asks for bytes the document no longer holds.
TEST_F(MpBackendTest, AContentIdStillReadsItsBytesAfterTheDocumentMovedOn) {
  MpServer server;
  server.seed({{"a.txt", {"one", 100644}}, {"b.txt", {"bee", 100644}}});
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  auto updates = b.remote_updates();
  ASSERT_TRUE(updates);
  auto changed = [&]() -> asio::awaitable<bool> { co_return co_await updates->changed(); };

  // A peer's edit, then a local delete and a local replacement.
  server.call({{"cmd", "edit"}, {"path", "a.txt"}, {"content", hex("two!")}});
  ASSERT_TRUE(run(changed()));
  EXPECT_EQ(run(b.get_blob(sha1_of("one"), 0, 0, std::nullopt)), "one");
  ASSERT_TRUE(run(b.delete_path(kChange, "b.txt")));
  EXPECT_EQ(run(b.get_blob(sha1_of("bee"), 1, 1, std::nullopt)), "e");
  ASSERT_TRUE(run(b.modify_file(kChange, "a.txt", "three")));
  EXPECT_EQ(run(b.get_blob(sha1_of("two!"), 0, 0, std::nullopt)), "two!");
  EXPECT_EQ(run(b.get_blob(sha1_of("one"), 0, 0, std::nullopt)), "one");

  // Only the latest few contents are kept: a long run of replacements lets the first go.
  for (size_t i = 0; i <= FsIndex::kRetiredEntries; ++i) {
    ASSERT_TRUE(run(b.modify_file(kChange, "a.txt", "v" + std::to_string(i))));
  }
  auto gone = run(b.get_blob(sha1_of("one"), 0, 0, std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().to_string().find("blob not in CRDT"), std::string::npos);
  EXPECT_EQ(run(b.get_blob(sha1_of("v3"), 0, 0, std::nullopt)), "v3");
}

TEST_F(MpBackendTest, PeersChangedFollowsTheAwarenessState) {
  MpServer server;
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  auto events = b.subscribe();
  ASSERT_TRUE(events);
  auto next_peers = [&]() -> asio::awaitable<std::optional<uint32_t>> {
    for (;;) {
      auto ev = co_await events->recv();
      if (!ev) co_return std::nullopt;
      if (ev->kind == MpEvent::Kind::PeersChanged) co_return ev->count;
    }
  };
  server.call({{"cmd", "peer_join"}});
  EXPECT_EQ(run(next_peers()), std::optional<uint32_t>(1));
  EXPECT_EQ(b.peer_count(), 1u);
  server.call({{"cmd", "peer_join"}});
  EXPECT_EQ(run(next_peers()), std::optional<uint32_t>(2));
  server.call({{"cmd", "peer_leave"}});
  EXPECT_EQ(run(next_peers()), std::optional<uint32_t>(1));
}

// The server's stock awareness ignores a new client's entry at clock 0 and drops entries that
// are not renewed within 30 s: ours arrives registrable and is renewed on its period.
TEST_F(MpBackendTest, TheAwarenessEntryIsRegisteredAndRenewed) {
  MpServer server;
  auto mp = connect(server.uri(), "tok",
                    MpOptions{.initial_sync_timeout = 5s, .awareness_renewal = 100ms});
  ASSERT_TRUE(mp) << mp.error().to_string();
  const std::string id = std::to_string((*mp)->doc().client_id());
  json clocks;
  ASSERT_TRUE(wait_until([&] {
    clocks = server.call({{"cmd", "aw_clocks"}})["clocks"];
    return clocks.contains(id);
  })) << clocks.dump();
  const int first = clocks[id].get<int>();
  EXPECT_GE(first, 1);
  EXPECT_TRUE(wait_until([&] {
    clocks = server.call({{"cmd", "aw_clocks"}})["clocks"];
    return clocks.contains(id) && clocks[id].get<int>() >= first + 3;
  })) << clocks.dump();
}

TEST_F(MpBackendTest, SessionUrlEncodesTheToken) {
  EXPECT_EQ(session_url("ws://h/s", "a b&c=d/é"), "ws://h/s?token=a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(session_url("ws://h/s?room=1", "t-._~"), "ws://h/s?room=1&token=t-._~");

  MpServer server;
  auto mp = connect(server.uri("/s?room=7"), "secret token&x");
  ASSERT_TRUE(mp) << mp.error().to_string();
  EXPECT_EQ(server.call({{"cmd", "requests"}})["urls"][0], "/s?room=7&token=secret%20token%26x");
}

TEST_F(MpBackendTest, InitialSyncFailures) {
  struct Case {
    std::string mode;
    std::string want;  // how the message begins
  };
  MpServer silent("silent"), closing("close_unanswered"), refusing("reject401");
  const std::vector<std::pair<MpServer*, Case>> cases = {
      // A server that does not answer in time: no fault of ours.
      {&silent,
       {"silent", "mp_connect on " + silent.uri() +
                      ": code: 'Deadline expired before operation could complete', message: "
                      "\"initial sync timed out (400ms)\""}},
      // A server that closes the connection: the connection's failure, no fault of ours.
      {&closing,
       {"close_unanswered", "mp_connect on " + closing.uri() + ": " + kUnavailable +
                                "\"WS closed before initial sync\""}},
      // The service's refusal, with its answer.
      {&refusing,
       {"reject401", "mp_connect on " + refusing.uri() + ": http 401: bad token \\xFF!"}},
  };
  for (const auto& [server, c] : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto mp = connect(server->uri(), "SECRET-TOKEN");
    ASSERT_FALSE(mp) << c.mode;
    const std::string text = mp.error().to_string();
    // A server that closes may reset the connection before its close frame is read.
    const bool reset = c.mode == "close_unanswered" &&
                       text.rfind("mp_connect on " + server->uri() + ": " + kUnavailable +
                                      "\"WS recv failed: Connection reset",
                                  0) == 0;
    if (!reset) {
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
    }
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("internal tolv bug"), std::string::npos) << text;
    if (c.mode == "silent") {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 380ms);
    }
  }

  // Nothing listens on a port just released.
  std::string dead;
  {
    MpServer gone;
    dead = gone.uri();
  }
  auto mp = connect(dead, "SECRET-TOKEN");
  ASSERT_FALSE(mp);
  EXPECT_EQ(mp.error().to_string().rfind("mp_connect on " + dead + ": " + kUnavailable +
                                             "\"WS connect to " + dead + " failed: ",
                                         0),
            0u)
      << mp.error().to_string();
  EXPECT_EQ(mp.error().to_string().find("SECRET"), std::string::npos);
}

// While the link is behind, what waits to be sent is the document's, not every version a writer
// made: a file of 400 KB appended to 200 times while the server is stopped goes out as little
// more than the file (the versions in between weigh 80 MB), and the server ends with the
// instance's document, nothing waiting. Files the server seeded and the instance deletes or
// replaces meanwhile reach it too (deletions of a peer's values travel apart from the new
// values).
TEST_F(MpBackendTest, WritesWhileTheServerStallsGoOutAsTheDocumentNotItsHistory) {
  MpServer server;
  server.seed({{"peer/a.txt", {"a", 100644}}, {"peer/b.txt", {"b", 100644}}});
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  std::string content(400 * 1024, 'x');
  ASSERT_TRUE(run(b.create_file(kChange, "log.txt", content, std::nullopt)));
  ASSERT_TRUE(wait_until([&] { return server.files().contains("log.txt"); }, 20s));
  const uint64_t before = server.call({{"cmd", "received"}})["bytes"].get<uint64_t>();

  server.stop();
  uint64_t versions = 0;
  for (int i = 0; i < 200; ++i) {
    content += "line " + std::to_string(i) + std::string(93, '.') + "\n";
    versions += content.size();
    ASSERT_TRUE(run(b.modify_file(kChange, "log.txt", base::SharedBytes(content))));
  }
  ASSERT_TRUE(run(b.delete_path(kChange, "peer/a.txt")));
  ASSERT_TRUE(run(b.modify_file(kChange, "peer/b.txt", base::SharedBytes(std::string("b2")))));
  server.resume();

  ASSERT_TRUE(wait_until([&] { return server.holds("log.txt", content); }, 30s));
  const json f = server.files();
  EXPECT_FALSE(f.contains("peer/a.txt"));
  EXPECT_EQ(f["peer/b.txt"]["content"], hex("b2"));
  EXPECT_FALSE(server.call({{"cmd", "waiting"}})["waiting"].get<bool>());
  const uint64_t sent = server.call({{"cmd", "received"}})["bytes"].get<uint64_t>() - before;
  // What the kernel's socket buffers took before the writes stopped, and the file once more.
  EXPECT_LT(sent, versions / 4) << sent << " bytes sent for " << versions << " of versions";
}

// A writer that the link fell behind does not stay behind: appends at full speed, the server
// stopped for the first half of them, are at the server moments after the last one resolved
// (the versions weigh about 1.4 GB; what waited was the document's last state).
TEST_F(MpBackendTest, AFullSpeedWriterIsAtTheServerMomentsAfterItsLastWrite) {
  MpServer server;
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  std::string content(400 * 1024, 'x');
  ASSERT_TRUE(run(b.create_file(kChange, "log.txt", content, std::nullopt)));
  uint64_t versions = 0;
  server.stop();
  const int writes = kSanitized ? 600 : 3000;
  for (int i = 0; i < writes; ++i) {
    if (i == writes / 2) server.resume();
    content += "line " + std::to_string(i) + std::string(44, '.') + "\n";
    versions += content.size();
    ASSERT_TRUE(run(b.modify_file(kChange, "log.txt", base::SharedBytes(content))));
  }
  const auto resolved = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return server.holds("log.txt", content); }, 120s));
  const auto lag = std::chrono::steady_clock::now() - resolved;
  // Some 5 s when every version waited; under the sanitizers only what arrives is checked.
  if (!kSanitized) {
    EXPECT_LT(lag, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(lag).count()
                       << " ms behind after " << versions << " bytes of versions";
  }
}

// A peer's update is applied while the instance writes at full speed, its link behind: the loop
// reads the server's frames between its own messages. A peer that removes a directory (and writes a
// sibling in the same update) is seen within moments, and an append made after that brings the file
// back: it is not an edit of a file the peer removed, lost beside the removal.
TEST_F(MpBackendTest, APeersRemovalIsSeenBesideAFullSpeedWriterAndAnAppendAfterItStays) {
  MpServer server;
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  ASSERT_TRUE(run(b.create_file(kChange, "r/f.txt", "1\n", std::nullopt)));
  ASSERT_TRUE(wait_until([&] { return server.files().contains("r/f.txt"); }, 20s));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string content(400 * 1024, 'x');
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      content += "line " + std::to_string(i) + "\n";
      if (!run(b.modify_file(kChange, "log.txt", base::SharedBytes(content)))) return;
    }
  });
  // The link falls behind the writer for a while.
  server.stop();
  std::this_thread::sleep_for(3s);
  server.resume();
  server.call({{"cmd", "delete_dir"}, {"path", "r"}, {"sibling", "r/other.txt"}});
  const auto removed = std::chrono::steady_clock::now();
  const bool seen = wait_until([&] { return !run(b.read_content("r/f.txt", 0, 0)); }, 30s);
  const auto took = std::chrono::steady_clock::now() - removed;
  ASSERT_TRUE(seen);
  // Some 2 s when the loop sent what waited before it read again.
  if (!kSanitized) {
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms to see the peer's removal";
  }
  ASSERT_TRUE(run(b.modify_file(kChange, "r/f.txt", base::SharedBytes(std::string("1\n2\n")))));
  stop.store(true);
  writer.join();
  EXPECT_EQ(run(b.read_content("r/f.txt", 0, 0)), std::optional<std::string>("1\n2\n"));
  ASSERT_TRUE(wait_until([&] { return server.holds("r/f.txt", "1\n2\n"); }, 30s));
  EXPECT_TRUE(server.files().contains("r/other.txt"));
}

// A backlog larger than one message goes out in pieces, in order: the server ends with every
// file and nothing waiting.
TEST_F(MpBackendTest, ABacklogGoesOutInPiecesThatTheServerApplies) {
  MpServer server;
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  server.stop();
  for (int i = 0; i < 12; ++i) {
    std::string body(1 << 20, static_cast<char>('a' + i));
    ASSERT_TRUE(run(b.create_file(kChange, "f" + std::to_string(i), body, std::nullopt)));
  }
  ASSERT_TRUE(run(b.delete_path(kChange, "f3")));
  server.resume();
  ASSERT_TRUE(wait_until([&] { return server.files().size() == 11; }, 30s));
  const json f = server.files();
  EXPECT_FALSE(f.contains("f3"));
  EXPECT_EQ(f["f11"]["content"], hex(std::string(1 << 20, 'l')));
  EXPECT_FALSE(server.call({{"cmd", "waiting"}})["waiting"].get<bool>());
}

// A listener that takes the connection and never answers the opening handshake: the
// connection's failure, with the call and the session URI, not a bug of ours.
TEST_F(MpBackendTest, AHandshakeNeverAnsweredIsTheConnectionsFailure) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel accepts; nobody reads or answers
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string uri = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/s";
  auto mp = connect(uri, "SECRET-TOKEN",
                    MpOptions{.initial_sync_timeout = 400ms, .silence_limit = 600ms});
  ::close(listener);
  ASSERT_FALSE(mp);
  const std::string text = mp.error().to_string();
  EXPECT_EQ(text.rfind("mp_connect on " + uri + ": " + kUnavailable + "\"WS connect to " + uri +
                           " failed: no answer to the opening handshake within",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("internal tolv bug"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST_F(MpBackendTest, MutationsFailOnceTheServerHasClosed) {
  MpServer server;
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  ASSERT_TRUE(run(b.create_file(kChange, "before.txt", "x", std::nullopt)));
  server.call({{"cmd", "close"}});
  ASSERT_TRUE(wait_until([&] { return b.session_closed(); }));
  auto r = run(b.create_file(kChange, "after.txt", "y", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("create_file on after.txt: ", 0), 0u);
  EXPECT_NE(r.error().to_string().find("multiplayer session closed"), std::string::npos);
  EXPECT_EQ(run(b.read_content("after.txt", 0, 0)), std::nullopt);
  EXPECT_EQ(run(b.read_content("before.txt", 0, 0)), std::optional<std::string>("x"));
}

// Yjs has no acknowledgement: the document's own updates count as confirmed only once a later
// sync exchange shows a server state vector that covers them.
TEST_F(MpBackendTest, LocalUpdatesAreConfirmedByALaterSyncExchange) {
  MpServer server;
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  EXPECT_FALSE(b.has_unconfirmed_updates());
  ASSERT_TRUE(run(b.create_file(kChange, "a.txt", "a", std::nullopt)));
  EXPECT_TRUE(b.has_unconfirmed_updates());
  ASSERT_TRUE(wait_until([&] { return server.files().contains("a.txt"); }));
  EXPECT_TRUE(b.has_unconfirmed_updates());  // delivered, but nothing has said so
  server.call({{"cmd", "close"}});
  ASSERT_TRUE(wait_until([&] { return b.session_closed(); }));
  EXPECT_TRUE(b.has_unconfirmed_updates());
  auto rejoined = run(b.rejoin(server.uri(), base::SecretString("tok")));
  ASSERT_TRUE(rejoined) << rejoined.error().to_string();
  EXPECT_TRUE(wait_until([&] { return !b.has_unconfirmed_updates(); }));
  ASSERT_TRUE(run(b.create_file(kChange, "b.txt", "b", std::nullopt)));
  EXPECT_TRUE(b.has_unconfirmed_updates());
}

// A session left behind keeps only what no server has confirmed, as one small update: its
// document and index go once its connection has ended. Joined again, it has the server's
// document (changes made meanwhile included) and its own writes, which the exchange confirms.
TEST_F(MpBackendTest, ALeftSessionKeepsItsUnconfirmedUpdatesNotItsDocument) {
  MpServer server;
  server.seed({{"big.bin", {std::string(1 << 20, 'b'), 100644}}});
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  ASSERT_TRUE(run(b.create_file(kChange, "mine.txt", "written here", std::nullopt)));
  ASSERT_TRUE(wait_until([&] { return server.files().contains("mine.txt"); }));
  b.end_session();
  ASSERT_TRUE(wait_until([&] { return b.kept_bytes() > 0; }));
  EXPECT_LT(b.kept_bytes(), 1024u);
  EXPECT_TRUE(b.has_unconfirmed_updates());
  EXPECT_TRUE(b.session_closed());
  EXPECT_EQ(run(b.content_size("big.bin")), std::nullopt);
  {
    auto txn = b.doc().read();
    EXPECT_FALSE(txn.find_map("fs"));
  }

  server.call({{"cmd", "edit"}, {"path", "theirs.txt"}, {"content", hex("meanwhile")}});
  auto rejoined = run(b.rejoin(server.uri(), base::SecretString("tok")));
  ASSERT_TRUE(rejoined) << rejoined.error().to_string();
  EXPECT_FALSE(b.session_closed());
  EXPECT_EQ(b.kept_bytes(), 0u);
  EXPECT_EQ(run(b.read_content("mine.txt", 0, 0)), std::optional<std::string>("written here"));
  EXPECT_EQ(run(b.read_content("theirs.txt", 0, 0)), std::optional<std::string>("meanwhile"));
  EXPECT_EQ(run(b.content_size("big.bin")), std::optional<uint64_t>(1 << 20));
  // The server's SyncStep1 of the exchange covers the write of the left document.
  EXPECT_TRUE(wait_until([&] { return !b.has_unconfirmed_updates(); }));
  ASSERT_TRUE(run(b.create_file(kChange, "after.txt", "after", std::nullopt)));
  EXPECT_TRUE(wait_until([&] { return server.files().contains("after.txt"); }));
  EXPECT_EQ(server.files()["mine.txt"]["content"], hex("written here"));
}

// Updates too large for one frame of the session (100 MiB): a local one is refused before it is
// applied and the session goes on; one from the server ends the session with an ERROR record
// and a SessionError event, or fails connect when it is the initial document.
TEST_F(MpBackendTest, OversizeUpdatesAreRefusedOrReported) {
  // The test server takes its time to build a 100 MiB frame (over 30 s on a loaded machine), and
  // answers no ping meanwhile: the limits leave it that time, and the frame is what ends it.
  const MpOptions patient{.initial_sync_timeout = 300s, .index_delay = 5ms, .silence_limit = 300s};
  MpServer server;
  server.seed({{"keep.txt", {"kept", 100644}}});
  auto mp = connect(server.uri(), "tok", patient);
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  const std::string huge((100u << 20) + 1, 'x');
  for (auto* op : {"create_file", "modify_file"}) {
    auto r = std::string(op) == "create_file"
                 ? run(b.create_file(kChange, "huge.bin", huge, std::nullopt))
                 : run(b.modify_file(kChange, "keep.txt", huge));
    ASSERT_FALSE(r) << op;
    ASSERT_TRUE(r.error().source.vcs());
    EXPECT_EQ(r.error().source.vcs()->status().code(), sdk::GrpcCode::ResourceExhausted) << op;
    EXPECT_NE(r.error().to_string().find("over the 100 MiB frame limit; nothing was written"),
              std::string::npos)
        << r.error().to_string();
  }
  EXPECT_EQ(run(b.read_content("keep.txt", 0, 0)), std::optional<std::string>("kept"));
  EXPECT_EQ(run(b.read_content("huge.bin", 0, 0)), std::nullopt);
  ASSERT_TRUE(run(b.create_file(kChange, "after.txt", "small", std::nullopt)));
  EXPECT_TRUE(wait_until([&] { return server.files().contains("after.txt"); }));
  EXPECT_FALSE(b.session_closed());

  // A peer's file over the limit.
  auto events = b.subscribe();
  ASSERT_TRUE(events);
  auto capture = runtime::trace::global_capture();
  capture->clear();
  server.call({{"cmd", "big"}, {"path", "peer.bin"}, {"size", (100u << 20) + 1}});
  auto error_event = [&]() -> asio::awaitable<std::optional<MpEvent>> {
    for (;;) {
      auto ev = co_await events->recv();
      if (!ev) co_return std::nullopt;
      if (ev->kind == MpEvent::Kind::SessionError) co_return *ev;
    }
  };
  auto ev = run(error_event());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->message,
            "multiplayer session closed: the server sent a frame larger than the 100 MiB frame "
            "limit");
  EXPECT_TRUE(wait_until([&] { return b.session_closed(); }));
  auto logged =
      capture->events_with_message("the server sent a frame larger than the 100 MiB frame limit");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, runtime::trace::Level::Error);

  // A join whose document is over the limit fails.
  auto joined = connect(server.uri(), "tok", patient);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().to_string().rfind(
                "internal tolv bug: initial sync failed: the server sent a frame larger than the "
                "100 MiB frame limit",
                0),
            0u)
      << joined.error().to_string();
}

TEST(FsIndexTest, ReadsTheSchemaAndSkipsWhatNoPathCanName) {
  crdt::Doc empty;
  FsIndex none = FsIndex::build(empty);
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.dir_paths.size(), 1u);
  EXPECT_FALSE(empty.read().find_map("fs"));  // reading does not create the root

  crdt::Doc doc;
  {
    auto txn = doc.write();
    auto fs = txn.get_or_create_map("fs");
    auto put = [&](std::string_view key, std::optional<crdt::Any> mode, crdt::Any content) {
      auto f = fs.insert_map(txn, key);
      f->set(txn, "content", std::move(content));
      if (mode) f->set(txn, "mode", std::move(*mode));
    };
    const crdt::Bytes same{'s'};
    put("x/float", crdt::Any(100755.9), crdt::Any(same));
    put("x/neg", crdt::Any(-3.0), crdt::Any(same));
    put("x/huge", crdt::Any(1e12), crdt::Any(crdt::Bytes{}));
    put("x/int", crdt::Any(std::int64_t{-1}), crdt::Any("text content"));
    put("a/b/plain", std::nullopt, crdt::Any(crdt::Bytes{'p'}));
    for (std::string_view bad : {"a//b", "/x/y", "d/", "./e", "f/../g", "", ".", "h/."}) {
      put(bad, std::nullopt, crdt::Any(crdt::Bytes{'b'}));
    }
    fs.set(txn, "not-a-map", crdt::Any("string"));
  }
  FsIndex idx = FsIndex::build(doc);
  std::vector<std::string> paths;
  for (const auto& [p, e] : idx.files) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b/plain", "x/float", "x/huge", "x/int", "x/neg"}));
  EXPECT_EQ(idx.files["x/float"].mode, 100755u);
  EXPECT_EQ(idx.files["x/neg"].mode, 0u);
  EXPECT_EQ(idx.files["x/huge"].mode, 4294967295u);
  EXPECT_EQ(idx.files["x/int"].mode, 4294967295u);
  EXPECT_EQ(idx.files["a/b/plain"].mode, 100644u);
  EXPECT_EQ(idx.files["x/int"].content, "");  // a string is no content
  EXPECT_EQ(idx.content_ids["x/int"].to_string(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(idx.content_ids["x/float"], idx.content_ids["x/neg"]);
  const std::string& kept = idx.content_paths[idx.content_ids["x/float"]];
  EXPECT_TRUE(kept == "x/float" || kept == "x/neg");
  std::set<std::string> dirs;
  for (const auto& [d, id] : idx.dir_ids) {
    dirs.insert(d);
    EXPECT_EQ(id, dir_id(d));
    EXPECT_EQ(idx.dir_paths[id], d);
  }
  EXPECT_EQ(dirs, (std::set<std::string>{"", "a", "a/b", "x"}));
  EXPECT_EQ(dir_id("a/b"), sha1_of("dir:a/b"));
}

// A key no path can name is reported once per session, not on every rebuild of the index.
TEST(FsIndexTest, AMalformedKeyIsWarnedAboutOncePerSession) {
  crdt::Doc doc;
  {
    auto txn = doc.write();
    auto fs = txn.get_or_create_map("fs");
    for (std::string_view key : {"a//b", "../up", "ok.txt"}) fs.insert_map(txn, key);
  }
  auto capture = runtime::trace::global_capture();
  capture->clear();
  const auto warnings = [&] {
    return capture->events_with_message("mp: skipping malformed path key").size();
  };
  WarnedKeys session;
  for (int build = 0; build < 3; ++build) {
    EXPECT_EQ(FsIndex::build(doc, nullptr, &session).files.size(), 1u);
  }
  EXPECT_EQ(warnings(), 2u);
  WarnedKeys next_session;
  FsIndex::build(doc, nullptr, &next_session);
  EXPECT_EQ(warnings(), 4u);
}

TEST_F(MpBackendTest, ABurstOfLocalUpdatesIsSentWhole) {
  MpServer server;
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  // More transactions than the loop's wake-up channel holds, committed in a tight loop on
  // this thread, far faster than the loop sends them.
  constexpr int kFiles = 600;
  crdt::Doc doc = b.doc();
  for (int i = 0; i < kFiles; ++i) {
    auto txn = doc.write();
    auto f = txn.get_or_create_map("fs").insert_map(txn, "f/" + std::to_string(i));
    f->set(txn, "content", crdt::Any(crdt::Bytes{'x'}));
  }
  EXPECT_TRUE(wait_until([&] { return server.files().size() == kFiles; }, 20s))
      << server.files().size();
}

// A lookup of one name answers what the directory's listing holds under it, without walking the
// directory: files before directories of the same name, links, names below a file, directories
// whose files are gone, and ids that are not the directory's at the path given.
TEST_F(MpBackendTest, FindingOneNameAnswersWhatTheListingHolds) {
  MpServer server;
  server.seed({{"a", {"file a", 100644}},
               {"a/b", {"below a file", 100644}},
               {"a.txt", {"text", 100755}},
               {"b/c/d.txt", {"deep", 100644}},
               {"b/c/link", {"d.txt", 120000}},
               {"b/cc", {"sibling", 100644}},
               {"x/y/z.txt", {"soon gone", 100644}}});
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  auto& b = **mp;
  ASSERT_TRUE(run(b.delete_path(kChange, "x/y/z.txt")));
  auto digest = run(b.snapshot(kChange, ""));
  ASSERT_TRUE(digest);

  const std::vector<std::string> names = {"a", "b", "c",     "cc",      "d.txt", "link", "a.txt",
                                          "x", "y", "z.txt", "missing", "",      ".",    ".."};
  struct Dir {
    std::string path;
    base::CommitId id;
  };
  const std::vector<Dir> dirs = {
      {"", dir_id("")},
      {"a", dir_id("a")},
      {"b", dir_id("b")},
      {"b/c", dir_id("b/c")},
      {"x", dir_id("x")},
      {"x/y", dir_id("x/y")},
      {"nope", dir_id("nope")},
      // Ids that are not the directory's at the path given: the listing of the id decides.
      {"", dir_id("b")},
      {"b", dir_id("b/c")},
      {"", *digest}};
  size_t found = 0;
  for (const Dir& d : dirs) {
    auto listing = run(b.list_tree(d.id));
    ASSERT_TRUE(listing);
    for (const std::string& name : names) {
      auto want = std::find_if(listing->begin(), listing->end(),
                               [&](const TreeItem& i) { return i.name == name; });
      auto got = run(b.find_entry(d.id, d.path, name));
      ASSERT_TRUE(got) << d.path << " " << name;
      if (want == listing->end()) {
        EXPECT_FALSE(*got) << "'" << d.path << "' " << name;
      } else {
        ASSERT_TRUE(*got) << "'" << d.path << "' " << name;
        EXPECT_EQ(**got, *want) << "'" << d.path << "' " << name;
        ++found;
      }
    }
  }
  // Every entry of every listing above was asked for: the root's a, a.txt, b; a's b; b's c, cc
  // (twice); b/c's d.txt, link (twice); nothing below x.
  EXPECT_EQ(found, 12u);
  auto a = run(b.find_entry(dir_id(""), "", "a"));
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->kind, EntryKind::File);
  auto link = run(b.find_entry(dir_id("b/c"), "b/c", "link"));
  ASSERT_TRUE(link && *link);
  EXPECT_EQ((*link)->kind, EntryKind::Symlink);
}

// Index builds race when mutations commit on several threads at once; whichever build finishes
// last must not be one of an older document, or files committed in between vanish from listings
// (while reads of the document still find them).
TEST_F(MpBackendTest, ConcurrentMutationsLeaveTheIndexOfTheLatestDocument) {
  MpServer server;
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  std::shared_ptr<MpBackend> b = *mp;
  constexpr int kWriters = 8, kEach = 40;
  auto writer = [](std::shared_ptr<MpBackend> b, int w) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < kEach; ++i) {
      auto done = co_await b->create_file(
          kChange, "w" + std::to_string(w) + "/" + std::to_string(i), "x", std::nullopt);
      ok += done.has_value();
    }
    co_return ok;
  };
  std::vector<std::future<int>> running;
  for (int w = 0; w < kWriters; ++w) {
    running.push_back(asio::co_spawn(rt_->executor(), writer(b, w), asio::use_future));
  }
  int ok = 0;
  for (auto& r : running) ok += r.get();
  ASSERT_EQ(ok, kWriters * kEach);

  auto root = run(b->get_commit(base::CommitId{}));
  ASSERT_TRUE(root);
  auto top = run(b->list_tree(*root));
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), static_cast<size_t>(kWriters));
  for (const auto& dir : *top) {
    auto files = run(b->list_tree(std::get<TreeItem::Tree>(dir.object).oid));
    ASSERT_TRUE(files);
    EXPECT_EQ(files->size(), static_cast<size_t>(kEach)) << dir.name;
  }
}

TEST_F(MpBackendTest, DroppingTheBackendClosesTheConnection) {
  MpServer server;
  auto mp = connect(server.uri());
  ASSERT_TRUE(mp) << mp.error().to_string();
  ASSERT_EQ(server.call({{"cmd", "conns"}})["conns"], 1);
  auto updates = (*mp)->remote_updates();
  mp->reset();
  EXPECT_TRUE(wait_until([&] { return server.call({{"cmd", "conns"}})["conns"] == 0; }));
  auto changed = [&]() -> asio::awaitable<bool> { co_return co_await updates->changed(); };
  EXPECT_FALSE(run(changed()));  // the watcher, holding the sending end, is gone
}

// A session's connection leaves nothing waiting behind it once it is over: its awareness
// renewal, its silence watch and a left connection's grace end with it, rather than keep what
// they hold (and their part of the heap) until they would next have fired, 15 s on.
TEST_F(MpBackendTest, AnEndedSessionLeavesNoWorkBehind) {
  MpServer server;
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "left, then dropped" : "dropped");
    asio::io_context ctx;  // one thread: run() returns once nothing is left to do
    std::optional<std::string> failed;
    std::chrono::steady_clock::time_point ended{};
    auto session = [&]() -> asio::awaitable<void> {
      auto mp =
          co_await MpBackend::connect(server.uri(), base::SecretString("tok"), nullptr, kFast);
      if (!mp) {
        failed = mp.error().to_string();
        co_return;
      }
      if (leave) (*mp)->end_session();
      ended = std::chrono::steady_clock::now();
    };
    asio::co_spawn(ctx, session(), asio::detached);
    ctx.run();
    ASSERT_FALSE(failed) << *failed;
    // Room for a busy machine: the waits that outlived a connection took 15 s.
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 10s);
  }
}

// The whole path through the data layer against the service emulator's own session server.
class MpSessionTest : public testing::DataSuite {};

TEST_F(MpSessionTest, EditChangeServesTheServiceSession) {
  auto repo = emu_->add_repo({{"org", "acme"},
                              {"name", "site"},
                              {"default_bookmark", "main"},
                              {"files", {{"a.txt", "0123456789"}, {"dir/b.txt", "bee"}}}});
  auto m = make_data();
  m.data->set_mp_connector(mp_connector(kFast));
  ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", base::RevTarget::bookmark("main"))));
  const auto head = *base::ChangeId::parse(repo["head_change_id"].get<std::string>());
  auto edited = run(m.data->edit_change("acme", "site", base::RevTarget::change(head), true));
  ASSERT_TRUE(edited) << edited.error().to_string();
  auto mp = std::dynamic_pointer_cast<MpBackend>(run(m.data->repo_state("acme", "site"))->backend);
  ASSERT_TRUE(mp);
  EXPECT_EQ(run(mp->read_content("dir/b.txt", 0, 0)), std::optional<std::string>("bee"));

  const std::string session = emu_->control("GET", "/mp")[0]["session"].get<std::string>();
  ASSERT_TRUE(run(mp->modify_file(head, "a.txt", "changed")));
  EXPECT_TRUE(wait_until([&] {
    auto view = emu_->control("GET", "/mp/" + session);
    return view["files"]["a.txt"]["content_base64"] == "Y2hhbmdlZA==";
  }));

  // A remote update is applied without being sent back.
  emu_->control("DELETE", "/mp/" + session + "/frames");
  emu_->control("POST", "/mp/" + session + "/edit", {{"files", {{"new.txt", "remote"}}}});
  EXPECT_TRUE(wait_until([&] {
    return run(mp->read_content("new.txt", 0, 0)) == std::optional<std::string>("remote");
  }));
  std::vector<ChangedPath> changed;
  EXPECT_TRUE(wait_until([&] {
    auto more = mp->take_changed_paths();
    changed.insert(changed.end(), more.begin(), more.end());
    return !changed.empty();
  }));
  EXPECT_EQ(changed, (std::vector<ChangedPath>{{"new.txt", ChangedPath::Kind::Added}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(emu_->control("GET", "/mp/" + session + "/frames?since=0"), json::array());

  emu_->control("POST", "/mp/" + session + "/peers", {{"count", 2}});
  EXPECT_TRUE(wait_until([&] { return mp->peer_count() == 2; }));
}

// Left sessions whose documents hold updates no server has confirmed are kept per change,
// whatever is joined meanwhile, and joined again; one still unconfirmed when the data layer goes
// is reported.
TEST_F(MpSessionTest, LeftDocumentsWithUnconfirmedUpdatesAreKeptPerChange) {
  auto capture = runtime::trace::global_capture();
  auto repo = emu_->add_repo({{"org", "acme"},
                              {"name", "kept"},
                              {"default_bookmark", "main"},
                              {"files", {{"a.txt", "a"}}}});
  const std::string repo_id = repo["id"].get<std::string>();
  auto change_made = [&] {
    auto made = emu_->control("POST", "/repos/" + repo_id + "/changes", json::object());
    return *base::ChangeId::parse(made["change_id"].get<std::string>());
  };
  const auto A = *base::ChangeId::parse(repo["head_change_id"].get<std::string>());
  const auto B = change_made();
  const auto C = change_made();
  auto m = make_data();
  m.data->set_mp_connector(mp_connector(kFast));
  ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "kept", base::RevTarget::bookmark("main"))));
  std::vector<std::weak_ptr<MpBackend>> joined;
  auto join = [&](base::ChangeId change) {
    auto edited = run(m.data->edit_change("acme", "kept", base::RevTarget::change(change), true));
    EXPECT_TRUE(edited) << edited.error().to_string();
    auto mp =
        std::dynamic_pointer_cast<MpBackend>(run(m.data->repo_state("acme", "kept"))->backend);
    joined.push_back(mp);
    return mp;
  };
  auto in_a = join(A);
  ASSERT_TRUE(in_a);
  ASSERT_TRUE(run(in_a->modify_file(A, "a.txt", "written in A")));
  ASSERT_TRUE(in_a->has_unconfirmed_updates());
  ASSERT_NE(join(B), nullptr);
  ASSERT_NE(join(C), nullptr);
  // A's document, not a new one: the join of A found it kept.
  EXPECT_EQ(join(A).get(), in_a.get());
  EXPECT_EQ(run(in_a->read_content("a.txt", 0, 0)), std::optional<std::string>("written in A"));

  capture->clear();
  ASSERT_TRUE(run(in_a->modify_file(A, "a.txt", "again")));
  ASSERT_NE(join(B), nullptr);
  in_a.reset();
  m.data.reset();
  EXPECT_TRUE(wait_until([&] {
    return !capture
                ->events_with_message(
                    "multiplayer document dropped with updates no server has confirmed")
                .empty();
  }));
  // The sessions finish leaving, and release what they kept, before the suite's runtime goes.
  EXPECT_TRUE(wait_until(
      [&] { return std::ranges::all_of(joined, [](const auto& mp) { return mp.expired(); }); },
      std::chrono::seconds(15)));
  EXPECT_TRUE(
      wait_for_leaving_sessions(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// A session over TLS, verified against the roots that SSL_CERT_FILE names: the emulator's own
// throw-away CA, and then another one, which is refused.
class MpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tolv-mp-tls-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_ / "empty");
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    for (const char* ca : {"ca", "other"}) {
      sh(std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ") +
         "-keyout " + ca + ".key -out " + ca + ".pem -days 1 -subj '/CN=tolv " + ca + "'");
    }
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
       "-out server.csr -subj /CN=localhost");
    sh("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
       "server.pem -days 1 -extfile ext.cnf");
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("SSL_CERT_DIR", (dir_ / "empty").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void sh(const std::string& cmd) {
    const std::string full = "cd '" + dir_.string() + "' && " + cmd + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }
  // An emulator serving sessions over TLS with the throw-away CA's certificate, the platform
  // roots that CA, and a session of a repository holding a.txt.
  struct TlsSession {
    std::unique_ptr<test_support::Emulator> emu;
    sdk::Mp200Response session;
  };
  TlsSession tls_session(runtime::Runtime& rt) {
    auto emu = test_support::Emulator::start(
        {.tls_cert = file("server.pem"), .tls_key = file("server.key")});
    emu->add_org("acme", {"k-acme"});
    auto repo = emu->add_repo({{"org", "acme"}, {"name", "site"}, {"files", {{"a.txt", "tls"}}}});
    ::setenv("SSL_CERT_FILE", file("ca.pem").c_str(), 1);
    auto api = testing::api_client(*emu);
    auto session = runtime::block_on(
        rt.executor(), sdk::RepoClient(api, "acme", "site")
                           .create_mp_session(repo["head_change_id"].get<std::string>()));
    if (!session) throw std::runtime_error(session.error().to_string());
    if (!session->session_uri.starts_with("wss://")) throw std::runtime_error(session->session_uri);
    return {std::move(emu), std::move(*session)};
  }

  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(MpTlsTest, WssSessionVerifiedAgainstThePlatformRoots) {
  runtime::Runtime rt("mp-tls", 2);
  auto [emu, session] = tls_session(rt);

  auto mp = runtime::block_on(
      rt.executor(), MpBackend::connect(session.session_uri, session.token, nullptr, kFast));
  ASSERT_TRUE(mp) << mp.error().to_string();
  EXPECT_EQ(runtime::block_on(rt.executor(), (*mp)->read_content("a.txt", 0, 0)),
            std::optional<std::string>("tls"));
  mp->reset();

  ::setenv("SSL_CERT_FILE", file("other.pem").c_str(), 1);
  auto refused = runtime::block_on(
      rt.executor(), MpBackend::connect(session.session_uri, session.token, nullptr, kFast));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().rfind("mp_connect on " + session.session_uri + ": " +
                                                  kUnavailable + "\"WS connect to " +
                                                  session.session_uri + " failed: ",
                                              0),
            0u)
      << refused.error().to_string();
}

// Over TLS too, a refusal is the service's whatever its body's length, and its body shows
// without the token.
TEST_F(MpTlsTest, ARefusalOverTlsIsTheServicesAndHidesTheToken) {
  runtime::Runtime rt("mp-tls", 2);
  auto [emu, session] = tls_session(rt);

  emu->add_fault(
      {{"method", "MpConnect"}, {"status", 503}, {"body", "{url}\n"}, {"pad", 10 << 20}});
  auto refused = runtime::block_on(
      rt.executor(), MpBackend::connect(session.session_uri, session.token, nullptr, kFast));
  ASSERT_FALSE(refused);
  const std::string text = refused.error().to_string();
  const std::string head = "mp_connect on " + session.session_uri + ": http 503: ";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  const std::string body = text.substr(std::min(text.size(), head.size()));
  EXPECT_EQ(body.find(session.token.expose()), std::string::npos) << body;
  EXPECT_EQ(body.rfind("/v1/mp/", 0), 0u) << body;
  EXPECT_NE(body.find("?token=[REDACTED]\\nxxxx"), std::string::npos) << body;
  // The body: the URL (its token shown as "[REDACTED]"), a line feed, then the padding.
  const size_t url =
      body.find("\\n") - std::string("[REDACTED]").size() + session.token.expose().size();
  const std::string length = std::to_string(url + 1 + (10 << 20));
  EXPECT_TRUE(body.ends_with("x\xE2\x80\xA6 (" + length + " bytes in all)")) << body;
}

}  // namespace
}  // namespace tolv::data
