// Linked into test programs that run the engine. The engine's library is not
// built for ThreadSanitizer, so its own thread pool's synchronisation is
// invisible to it and shows up as races inside the library.
extern "C" const char* __tsan_default_suppressions() { return "race:libduckdb.so\n"; }
