// AddressSanitizer tree only (linked into each of its executables).
//
// At start every object file hands AddressSanitizer the list of its globals,
// which the sanitizer then fences with poisoned zones. GCC also lists the
// static records of the undefined-behaviour checks (one per check site:
// 780,000 of the test program's 840,000 globals); fencing those took a fifth
// of a test process's start on an idle machine and two thirds on a busy
// one (page faults queue there). No code reads or writes those records but
// the check's own report, so this filter hands the sanitizer every global
// except them; the real globals keep their fences.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

// The sanitizer's description of one global (__asan_global of its interface).
struct asan_global {
  uintptr_t beg;
  uintptr_t size;
  uintptr_t size_with_redzone;
  const char* name;
  const char* module_name;
  uintptr_t has_dynamic_init;
  void* location;
  uintptr_t odr_indicator;
};

typedef void (*globals_call)(struct asan_global*, uintptr_t);

// The records of the undefined-behaviour checks carry the assembler's local
// names GCC gives them. Compared by hand: strncmp here would be the
// sanitizer's own checked one, a quarter of the start at 840,000 calls.
static int is_check_record(const struct asan_global* g) {
  static const char prefix[] = "*.Lubsan_";
  const char* name = g->name;
  if (name == NULL) return 0;
  for (size_t i = 0; i < sizeof prefix - 1; ++i)
    if (name[i] != prefix[i]) return 0;
  return 1;
}

// Each object file's list as given, and the list handed on in its place (the
// sanitizer keeps pointers into it, so it lives as long as the program).
struct filtered_list {
  const struct asan_global* given;
  struct asan_global* kept;
  uintptr_t kept_count;
};
enum { MAX_LISTS = 4096 };
static struct filtered_list lists[MAX_LISTS];
static size_t list_count;

static globals_call next_call(const char* name) { return (globals_call)dlsym(RTLD_NEXT, name); }

// Object files register from their constructors, one at a time.
void __asan_register_globals(struct asan_global* globals, uintptr_t n) {
  static globals_call next;
  if (next == NULL) next = next_call("__asan_register_globals");
  uintptr_t kept_count = 0;
  for (uintptr_t i = 0; i < n; ++i) kept_count += !is_check_record(&globals[i]);
  struct asan_global* kept = kept_count == n || list_count == MAX_LISTS
                                 ? NULL
                                 : malloc((kept_count ? kept_count : 1) * sizeof *kept);
  if (kept == NULL) {
    next(globals, n);
    return;
  }
  uintptr_t k = 0;
  for (uintptr_t i = 0; i < n; ++i)
    if (!is_check_record(&globals[i])) kept[k++] = globals[i];
  lists[list_count++] = (struct filtered_list){globals, kept, kept_count};
  if (kept_count > 0) next(kept, kept_count);
}

void __asan_unregister_globals(struct asan_global* globals, uintptr_t n) {
  static globals_call next;
  if (next == NULL) next = next_call("__asan_unregister_globals");
  for (size_t i = 0; i < list_count; ++i) {
    if (lists[i].given == globals) {
      if (lists[i].kept_count > 0) next(lists[i].kept, lists[i].kept_count);
      return;
    }
  }
  next(globals, n);
}
