#include "napi/backtrace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <string_view>
#include <typeinfo>

extern "C" char** environ;

namespace tolv::napi::backtrace {

namespace {

// A line feed, bold red "Fatal crash — backtrace:", reset, two line feeds: 40 bytes.
constexpr char kBanner[] = "\n\x1b[1;31mFatal crash \xe2\x80\x94 backtrace:\x1b[0m\n\n";
static_assert(sizeof(kBanner) - 1 == 40);

constexpr int kSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
constexpr size_t kMaxFrames = 128;
constexpr size_t kMaxEntriesPerFrame = 8;  // a frame and the calls inlined into it
constexpr unsigned kSymboliseSeconds = 10;

struct sigaction g_previous[std::size(kSignals)];
backtrace_state* g_state = nullptr;
// V8's recogniser of WebAssembly out-of-bounds traps, when the host exports it: those faults
// are part of normal operation and must reach the engine, not the crash report.
using WasmTrapHandler = bool (*)(int, siginfo_t*, void*);
WasmTrapHandler g_wasm_trap = nullptr;
std::terminate_handler g_previous_terminate = nullptr;

// The thread reporting a crash (0: none) and its signal.
std::atomic<pid_t> g_reporter{0};
volatile sig_atomic_t g_crash_signal = 0;

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---- output without allocation ------------------------------------------------------------

class Out {
 public:
  void put(std::string_view s) {
    while (!s.empty()) {
      if (len_ == sizeof buf_) flush();
      const size_t n = std::min(s.size(), sizeof buf_ - len_);
      std::memcpy(buf_ + len_, s.data(), n);
      len_ += n;
      s.remove_prefix(n);
    }
  }
  void put(const char* s) { put(std::string_view(s ? s : "")); }
  void dec(uint64_t v, int width = 0) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) put(" ");
    while (n > 0) put(std::string_view(&tmp[--n], 1));
  }
  void hex(uintptr_t v) {
    char tmp[2 + 16];
    tmp[0] = '0';
    tmp[1] = 'x';
    for (int i = 0; i < 16; ++i) tmp[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xF];
    put(std::string_view(tmp, sizeof tmp));
  }
  // Failures (standard error closed or full) are ignored.
  void flush() {
    size_t off = 0;
    while (off < len_) {
      const ssize_t w = ::write(2, buf_ + off, len_ - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    len_ = 0;
  }

 private:
  char buf_[8192];
  size_t len_ = 0;
};

// The value of an environment variable, read without allocation.
const char* env_value(std::string_view name) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return *e + name.size() + 1;
    }
  }
  return nullptr;
}

bool use_colour() {
  if (env_value("NO_COLOR") != nullptr) return false;
  return env_value("FORCE_COLOR") != nullptr || ::isatty(2) == 1;
}

bool show_hidden() {
  const char* v = env_value("TOLV_BACKTRACE_SHOW_HIDDEN");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "1" || s == "y" || s == "on";
}

// ---- capture ------------------------------------------------------------------------------

struct Capture {
  uintptr_t pcs[kMaxFrames];
  size_t count = 0;
};

int capture_frame(void* data, uintptr_t pc) {
  auto* c = static_cast<Capture*>(data);
  c->pcs[c->count++] = pc;
  return c->count == kMaxFrames ? 1 : 0;
}

void ignore_error(void*, const char*, int) {}

// The calling thread's frames, innermost first. Allocates nothing.
void capture(Capture& c) {
  c.count = 0;
  if (g_state != nullptr) backtrace_simple(g_state, 0, capture_frame, ignore_error, &c);
}

// ---- symbols ------------------------------------------------------------------------------

struct Entry {
  const char* function = nullptr;
  const char* file = nullptr;
  int line = 0;
};

struct FrameInfo {
  Entry entries[kMaxEntriesPerFrame];
  size_t count = 0;
};

int collect_entry(void* data, uintptr_t /*pc*/, const char* file, int line, const char* function) {
  auto* f = static_cast<FrameInfo*>(data);
  if (f->count == kMaxEntriesPerFrame) return 1;
  f->entries[f->count++] = Entry{function, file, line};
  return 0;
}

void collect_symbol(void* data, uintptr_t /*pc*/, const char* name, uintptr_t, uintptr_t) {
  auto* f = static_cast<FrameInfo*>(data);
  if (name != nullptr) f->entries[0].function = name;
}

FrameInfo symbolise(uintptr_t pc) {
  FrameInfo f;
  if (g_state != nullptr) backtrace_pcinfo(g_state, pc, collect_entry, ignore_error, &f);
  if (f.count == 0) f.count = 1;
  if (f.entries[0].function == nullptr && g_state != nullptr) {
    backtrace_syminfo(g_state, pc, collect_symbol, ignore_error, &f);
  }
  return f;
}

// Demangled into `buf` when possible, else the name as it stands.
const char* readable(const char* name, char* buf, size_t size) {
  if (name == nullptr) return nullptr;
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::strncpy(buf, d, size - 1);
  buf[size - 1] = '\0';
  std::free(d);
  return buf;
}

// Frames of the crash machinery and of program and thread start-up.
bool machinery(std::string_view name) {
  constexpr std::string_view kPrefixes[] = {"tolv::napi::backtrace::",
                                            "__restore_rt",
                                            "__cxxabiv1::",
                                            "std::terminate",
                                            "__cxa_throw",
                                            "__cxa_rethrow",
                                            "_Unwind_",
                                            "__gnu_cxx::__verbose_terminate",
                                            "__libc_start_call_main",
                                            "__libc_start_main",
                                            "_start",
                                            "start_thread",
                                            "__clone",
                                            "clone3",
                                            "backtrace_"};
  for (auto p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// ---- printing -----------------------------------------------------------------------------

void hidden_line(Out& out, size_t n, bool colour) {
  if (n == 0) return;
  if (colour) out.put("\x1b[36m");
  out.put("                              \xe2\x8b\xae ");
  out.dec(n);
  out.put(n == 1 ? " frame hidden " : " frames hidden ");
  out.put("\xe2\x8b\xae");
  if (colour) out.put("\x1b[0m");
  out.put("\n");
}

// Prints frames [0, count) with the printer's layout. Frames before `first_shown` belong to the
// reporting machinery and count as hidden.
void print_backtrace(Out& out, const Capture& c, size_t first_shown) {
  const bool colour = use_colour();
  const bool all = show_hidden();
  constexpr std::string_view kRule =
      "\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94"
      "\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2"
      "\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81"
      "\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94"
      "\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81";
  out.put(kRule);
  out.put(" BACKTRACE ");
  out.put(kRule);
  out.put("\n");
  if (c.count == 0) {
    out.put("<empty backtrace>\n");
    return;
  }
  size_t hidden = 0;
  char name_buf[1024];
  for (size_t i = 0; i < c.count; ++i) {
    if (i < first_shown && !all) {
      ++hidden;
      continue;
    }
    const FrameInfo info = symbolise(c.pcs[i]);
    for (size_t k = 0; k < info.count; ++k) {
      const Entry& e = info.entries[k];
      const char* name = readable(e.function, name_buf, sizeof name_buf);
      if (!all && name != nullptr && machinery(name)) {
        ++hidden;
        continue;
      }
      hidden_line(out, hidden, colour);
      hidden = 0;
      out.dec(i, 2);
      out.put(": ");
      if (colour) out.put("\x1b[32m");
      out.put(name != nullptr ? name : "<unknown>");
      if (colour) out.put("\x1b[0m");
      out.put("\n    at ");
      if (e.file != nullptr) {
        if (colour) out.put("\x1b[35m");
        out.put(e.file);
        out.put(":");
        out.dec(static_cast<uint64_t>(e.line > 0 ? e.line : 0));
        if (colour) out.put("\x1b[0m");
      } else {
        out.put("<unknown source file>");
      }
      out.put("\n");
    }
  }
  hidden_line(out, hidden, colour);
}

// ---- the signal handler -------------------------------------------------------------------

// Static, not on the (alternate, small) signal stack, and never initialised at run time.
Capture g_crash_capture;
Out g_crash_out;
Capture g_terminate_capture;
Out g_terminate_out;

void restore_previous_handlers() {
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
}

// The symbol lookup hung: die of the crash's signal now. The signal is blocked on the crashing
// thread, so it is sent to the process and taken by another thread.
void on_watchdog(int) {
  static constexpr char kNote[] = "\n(backtrace symbols timed out)\n";
  [[maybe_unused]] ssize_t w = ::write(2, kNote, sizeof kNote - 1);
  restore_previous_handlers();
  ::kill(::getpid(), g_crash_signal);
}

void on_crash(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if ((sig == SIGSEGV || sig == SIGBUS) && g_wasm_trap != nullptr &&
      g_wasm_trap(sig, info, context)) {
    errno = saved_errno;
    return;
  }
  const pid_t me = current_tid();
  pid_t expected = 0;
  if (!g_reporter.compare_exchange_strong(expected, me)) {
    if (expected == me) {
      // A crash inside the report: give up on it and die of the first signal.
      restore_previous_handlers();
      ::kill(::getpid(), g_crash_signal);
      return;
    }
    // Another thread is reporting and will end the process; wait for it, not for ever.
    for (int i = 0; i < 300; ++i) {
      const timespec ts{0, 100'000'000};
      nanosleep(&ts, nullptr);
    }
  } else {
    g_crash_signal = sig;
    [[maybe_unused]] ssize_t w = ::write(2, kBanner, sizeof kBanner - 1);

    Capture& c = g_crash_capture;
    capture(c);
    size_t first_shown = 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
    const auto crash_pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    for (size_t i = 0; i < c.count; ++i) {
      if (c.pcs[i] == crash_pc) {
        first_shown = i;
        break;
      }
    }
    // The raw addresses first: they survive whatever the symbol lookup below runs into.
    Out& out = g_crash_out;
    out.put("frames:");
    for (size_t i = first_shown; i < c.count; ++i) {
      out.put(" ");
      out.hex(c.pcs[i]);
    }
    out.put("\n\n");
    out.flush();

    struct sigaction watchdog {};
    watchdog.sa_handler = on_watchdog;
    sigemptyset(&watchdog.sa_mask);
    sigaction(SIGALRM, &watchdog, nullptr);
    alarm(kSymboliseSeconds);
    print_backtrace(out, c, first_shown);
    out.flush();
    alarm(0);
  }

  restore_previous_handlers();
  // A signal that was sent (kill, raise, abort) or a trap does not come again by returning to
  // the instruction: send it once more, to be taken when this handler returns.
  if (info == nullptr || info->si_code <= 0 || sig == SIGTRAP) raise(sig);
  errno = saved_errno;
}

bool attach_signal_handler() {
  // An alternate stack for the loading thread, so a stack overflow there can still report.
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    const size_t size = 64 * 1024;
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem != MAP_FAILED) {
      stack_t ss{};
      ss.ss_sp = mem;
      ss.ss_size = size;
      if (sigaltstack(&ss, nullptr) != 0) munmap(mem, size);
    }
  }
  struct sigaction action {};
  action.sa_sigaction = on_crash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      const int err = errno;
      for (size_t k = 0; k < i; ++k) sigaction(kSignals[k], &g_previous[k], nullptr);
      Out out;
      out.put("tolv: failed to attach crash handler: ");
      out.put(std::strerror(err));
      out.put("; going on without it\n");
      out.flush();
      return false;
    }
  }
  return true;
}

// ---- the terminate hook -------------------------------------------------------------------

[[noreturn]] void on_terminate() {
  Out& out = g_terminate_out;
  out.put("\ntolv: terminate called");
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      char buf[512];
      out.put(" after throwing ");
      out.put(readable(typeid(x).name(), buf, sizeof buf));
      out.put(": ");
      out.put(x.what());
    } catch (...) {
      out.put(" after throwing a value that is not a std::exception");
    }
  }
  out.put("\n");
  Capture& c = g_terminate_capture;
  capture(c);
  print_backtrace(out, c, 0);
  out.flush();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The state is made now, outside signal context; it reads debug information lazily.
    g_state = backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
    g_wasm_trap = reinterpret_cast<WasmTrapHandler>(
        dlsym(RTLD_DEFAULT, "_ZN2v829TryHandleWebAssemblyTrapPosixEiP9siginfo_tPv"));
    g_previous_terminate = std::set_terminate(on_terminate);
    attach_signal_handler();
  });
}

}  // namespace tolv::napi::backtrace
