// Test support: a node process running real Yjs (testdata/peer.js), spoken to one JSON line
// at a time, and the canonical content form both sides compare.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "crdt/doc.hpp"

namespace tolv::crdt::testing {

inline std::string to_hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Reads digits in pairs, so "0aff" gives the bytes 10 and 255; a last unpaired digit is dropped.
inline Bytes from_hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class JsPeer {
 public:
  JsPeer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // While the child held this copy of the write end of its own input, it would see no end of
      // input after the parent closes `to_`.
      close(in[1]);
      close(out[0]);
      execlp("node", "node", TOLV_CRDT_PEER_JS, static_cast<char*>(nullptr));
      // Reached only when the exec fails; `_exit` skips the exit handlers and stdio buffers copied
      // from the parent.
      _exit(127);
    }
    close(in[0]);
    // If the parent kept this write end, a dead child would leave `call` blocked in `fgetc`
    // instead of showing it end of file.
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~JsPeer() {
    // Closed before the wait, so that a child still reading for a command sees its input end;
    // `waitpid` then collects its exit status.
    fclose(to_);
    fclose(from_);
    int status;
    waitpid(pid_, &status, 0);
  }

  nlohmann::json call(const nlohmann::json& cmd) {
    auto line = cmd.dump() + "\n";
    fputs(line.c_str(), to_);
    // Without the flush the command could stay in the stdio buffer while both processes wait for
    // each other.
    fflush(to_);
    std::string reply;
    int c;
    while ((c = fgetc(from_)) != EOF && c != '\n') reply.push_back(static_cast<char>(c));
    // If the child ended early, the reply is empty or cut short and this throws a parse error.
    auto j = nlohmann::json::parse(reply);
    if (j.contains("error")) throw std::runtime_error(j["error"].get<std::string>());
    return j;
  }

 private:
  pid_t pid_;
  FILE* to_;
  FILE* from_;
};

inline nlohmann::json canon_value(const ReadTxn& txn, const Value& v);

inline nlohmann::json canon_map(const ReadTxn& txn, const MapRef& m) {
  nlohmann::json out = nlohmann::json::object();
  m.for_each(
      txn, [&](std::string_view k, const Value& v) { out[std::string(k)] = canon_value(txn, v); });
  return out;
}

inline nlohmann::json canon_value(const ReadTxn& txn, const Value& v) {
  if (auto* m = v.map()) return canon_map(txn, *m);
  const Any* a = v.any();
  if (!a) return "other";
  if (auto* d = a->get_if<double>()) {
    Bytes b(8);
    auto u = std::bit_cast<std::uint64_t>(*d);
    // Highest byte first, so 1.0 becomes "f:3ff0000000000000"; comparing bits keeps 0 and -0
    // apart.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
    return "f:" + to_hex(b);
  }
  if (auto* i = a->get_if<std::int64_t>()) return "i:" + std::to_string(*i);
  if (auto* s = a->get_if<std::string>()) return "s:" + *s;
  if (auto* b = a->get_if<Bytes>()) return "b:" + to_hex(*b);
  if (a->is<std::nullptr_t>()) return "null";
  if (a->is<Undefined>()) return "undefined";
  return "other";
}

// The content of root map "fs" in the canonical form of peer.js.
inline nlohmann::json canon_doc(const Doc& doc) {
  auto txn = doc.read();
  auto fs = txn.find_map("fs");
  // A document without the root compares equal to one whose root map is empty.
  if (!fs) return nlohmann::json::object();
  return canon_map(txn, *fs);
}

}  // namespace tolv::crdt::testing
