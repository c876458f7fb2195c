// Handing the allocator's free pages back to the system once a large structure of many small
// allocations went.
//
// A multiplayer session's document and index are millions of small allocations, made by whichever
// threads built them: runtime workers, a worker thread's environment, gRPC's threads. glibc gives
// each thread an arena, keeps the pages of what was freed in an arena resident for reuse by the
// threads that allocate from it, and gives an ended thread's arena to the next new thread. When a
// document goes, its pages stay with the arenas it came from; the next one is often built in
// others (threads came and went meanwhile), so a process that joins and leaves large sessions, or
// runs workers that each join one, keeps a document's worth of free pages per arena.
//
// A trim costs whoever runs beside it and after it: it walks every arena under that arena's lock
// (a thread that allocates from it meanwhile waits), and every page it hands back faults in afresh
// when an arena grows again (the next document of a program that leaves a session and joins one
// a moment later). So trims run on a thread of their own ("tolv-trim"), never on the way of a call
// or of a thread's end, and each kind of request waits for the moment its kind allows.
#pragma once

#include <chrono>

namespace tolv::base {

// The callers' calls: trims of the kinds below wait while one runs.
void call_started() noexcept;
void call_ended() noexcept;

// Asks for a trim a moment from now (200 ms after the last such request, so that what goes with
// the structure goes first; requests that keep coming get one at least every second), calls or
// not: for what a stream of updates lets go as it goes, which no later call would reuse.
void trim_soon() noexcept;

// The least time between a trim and a trim_when_calls_idle trim.
inline constexpr std::chrono::milliseconds kTrimGap{500};

// Asks for a trim once no call runs: for what an ended worker thread's environment left. Trims of
// this kind come kTrimGap after the last trim at the soonest, so worker threads that end one
// after the other share one.
void trim_when_calls_idle(void (*first)() noexcept = nullptr) noexcept;

// How long a trim_when_quiet trim waits after the last request, with no call started or ended.
inline constexpr std::chrono::milliseconds kTrimQuiet{1000};
// How long any trim asked for waits at most: a process whose calls never pause still gets its
// pages back now and then.
inline constexpr std::chrono::milliseconds kTrimLatest{10000};

// Asks for a trim once kTrimQuiet passed since the last request with no call started or ended
// meanwhile: for what a large structure left, whose pages the next one of its kind would reuse
// (a program that leaves a session and joins one again a moment later would otherwise fault them
// all in afresh).
//
// `first`, for either kind, runs on the trimming thread before the trim (each distinct one once,
// however often it was asked for), and what it starts on other threads gets a moment to end: it
// hands back what a library or the threads' allocator caches keep aside.
void trim_when_quiet(void (*first)() noexcept = nullptr) noexcept;

// For tests: whether a trim asked for has not ended yet.
bool trim_pending() noexcept;

// Hands the free pages of every arena back now, on the calling thread.
void trim_now() noexcept;

// Takes back the freed blocks the allocator keeps for the calling thread's next allocations and
// returns them to their arenas. glibc keeps up to 7 freed blocks of each of its 64 smallest sizes
// per thread; to their arena they are in use, so each keeps its page resident through any trim,
// and a thread that freed a document last keeps hundreds of its pages so, spread over what its
// arena grew to. Meant for long-lived threads once a large structure went; a thread that ends
// gives its blocks back as it ends.
void release_thread_cache() noexcept;

// As release_thread_cache, but the blocks are set aside for the next trim, which frees them on
// one thread of its own before it trims: for many threads at once (the runtimes' workers).
void set_aside_thread_cache() noexcept;

}  // namespace tolv::base
