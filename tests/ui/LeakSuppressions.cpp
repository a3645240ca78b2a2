// fontconfig keeps caches that it never frees; the leak checker of sanitized builds would
// otherwise fail every test that lays out text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
