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
#pragma once

namespace tolv::base {

// Asks for the free pages of every arena to go back to the system a moment from now (200 ms
// after the last such request, so that what goes with the structure goes first) on a thread of
// its own: a trim walks every arena under its lock and takes milliseconds, which no caller
// should wait for. Requests made meanwhile are one trim; requests that keep coming get one at
// least every second. `first`, if given, runs on that thread before the trim: it hands back what
// a library keeps aside from the allocator.
void trim_soon(void (*first)() noexcept = nullptr) noexcept;

// For tests: whether a request of trim_soon waits for a trim that has not ended yet.
bool trim_pending() noexcept;

// Hands the free pages of every arena back now, on the calling thread.
void trim_now() noexcept;

// Takes back the freed blocks the allocator keeps for the calling thread's next allocations, and
// asks for a trim (trim_soon) that returns them to their arenas first. glibc keeps up to 7 freed
// blocks of each of its 64 smallest sizes per thread; to their arena they are in use, so each
// keeps its page resident through any trim, and a thread that freed a document last keeps
// hundreds of its pages so, spread over what its arena grew to. Meant for long-lived threads
// once a large structure went; a thread that ends gives its blocks back as it ends.
void release_thread_cache() noexcept;

}  // namespace tolv::base
