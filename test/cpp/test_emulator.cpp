/*
 * Runs the emulator as a child node process and drives it over HTTP. Starting it spawns the
 * process with pipes on its stdin and stdout, waits for one line of JSON naming its endpoints, and
 * stores them in the object. The helpers that add orgs, repos and faults, read the log or reset
 * all go through one curl call against the stored control URL. The child's life is tied to the
 * write end of its stdin pipe: stopping closes it, waits for exit, and kills the child if it
 * lingers. Failures surface as exceptions.
 */
#include "test_emulator.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifndef TOLV_EMULATOR_MAIN
#error "TOLV_EMULATOR_MAIN must name emulator/main.js"
#endif

extern char** environ;

namespace tolv::test_support {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("emulator: " + what); }

// Reads one line from `fd`, waiting at most `timeout` in total.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // Fixed once, so output that trickles in without a newline can't extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast truncates, so 0.6 ms left counts as 0 and ends the wait.
    if (left.count() <= 0) fail("no endpoint line in time");
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: no process holds the write end any more.
    if (got <= 0) fail("exited before printing its endpoints");
    line.append(buf, static_cast<size_t>(got));
    // Bytes after the newline in the same read are dropped.
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
}

// Curl's write callback. Returning anything but the full byte count would make curl abort the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::unique_ptr<Emulator> Emulator::start(const EmulatorOptions& options) {
  std::vector<std::string> args = {"node", TOLV_EMULATOR_MAIN};
  if (const char* node = std::getenv("TOLV_NODE")) args[0] = node;
  if (!options.tls_cert.empty() || !options.tls_key.empty()) {
    args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
  }
  if (options.page_size > 0)
    args.insert(args.end(), {"--page-size", std::to_string(options.page_size)});
  if (options.chunk_size > 0) {
    args.insert(args.end(), {"--chunk-size", std::to_string(options.chunk_size)});
  }
  // These pointers reach into the strings of `args`, which must not change or go away before the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  // Close-on-exec keeps the raw pipe ends out of the child; the dup2 actions below give it plain
  // copies as stdin and stdout.
  if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    fail("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    fail(std::string("cannot start node: ") + std::strerror(rc));
  }

  // Takes ownership of the child before anything below can throw, so each failure from here on
  // also stops it.
  std::unique_ptr<Emulator> emu(new Emulator());
  emu->pid_ = pid;
  emu->stdin_fd_ = in[1];
  std::string line;
  try {
    line = read_line(out[0], std::chrono::seconds(30));
  } catch (...) {
    ::close(out[0]);
    throw;  // the destructor stops the child
  }
  ::close(out[0]);
  // With exceptions off, malformed text gives a discarded value, so the error can quote the line.
  const auto ep = nlohmann::json::parse(line, nullptr, false);
  if (ep.is_discarded() || !ep.contains("grpc")) fail("unreadable endpoint line: " + line);
  emu->grpc_target_ = ep.at("grpc").get<std::string>();
  emu->vcs_url_ = ep.at("grpc_url").get<std::string>();
  emu->api_base_url_ = ep.at("api_base_url").get<std::string>();
  emu->control_url_ = ep.at("control").get<std::string>();
  return emu;
}

Emulator::~Emulator() { stop(); }

// Safe to repeat: both members go back to -1, and the destructor calls this too.
void Emulator::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // 0 means the child still runs. An error other than EINTR, such as ECHILD, means there is
    // nothing to reap.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

// Sends one request and returns the parsed answer, or null JSON for an empty one. A null `body` is
// sent as no bytes, and any status but 200 throws.
nlohmann::json Emulator::control(std::string_view method, std::string_view path,
                                 const nlohmann::json& body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) fail("curl_easy_init failed");
  const std::string url = control_url_ + std::string(path);
  const std::string method_text(method);
  const std::string payload = body.is_null() ? std::string() : body.dump();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Bypasses proxies, including those set in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Setting POSTFIELDS turns the request into one with a body, so GET skips it. Curl doesn't copy
  // the data: `payload` must outlive the transfer.
  if (method_text != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Checked only after the cleanup above, since fail() throws.
  if (rc != CURLE_OK) fail(method_text + " " + url + ": " + curl_easy_strerror(rc));
  if (status != 200)
    fail(method_text + " " + url + ": status " + std::to_string(status) + " " + answer);
  return answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer);
}

void Emulator::add_org(const std::string& name, const std::vector<std::string>& keys) {
  control("POST", "/orgs", {{"name", name}, {"keys", keys}});
}

nlohmann::json Emulator::add_repo(const nlohmann::json& spec) {
  return control("POST", "/repos", spec);
}

void Emulator::add_fault(const nlohmann::json& fault) { control("POST", "/faults", fault); }

nlohmann::json Emulator::request_log(std::string_view method) {
  std::string path = "/log";
  // `method` goes into the query unescaped, so it must already be fit for a URL.
  if (!method.empty()) path += "?method=" + std::string(method);
  return control("GET", path);
}

void Emulator::reset() { control("POST", "/reset"); }

}  // namespace tolv::test_support
