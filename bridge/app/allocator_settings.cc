// Linked into build/tavrin only, beside jemalloc: glibc's malloc keeps the memory of a burst
// (hundreds of MiB after parallel page loads), so jemalloc's background thread hands freed
// pages back to the system within about a second of idling. One arena per CPU rather than
// jemalloc's four per CPU: each of the many threads that touch a subscription holds memory in
// its own arena, which cost an idle subscribed connection about 1.7 KiB more.
extern "C" {
// Read by jemalloc at start-up; MALLOC_CONF in the environment still overrides it.
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,percpu_arena:percpu";
}
