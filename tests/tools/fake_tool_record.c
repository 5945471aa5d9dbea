// Records one call of a fake tool (tests/support/machine/fake_tools.cpp) and prints
// the fake's set output. Every fake's script starts with it: the suites call
// fakes thousands of times, and a chain of shell tools (mktemp, cat, stat,
// flock, rm) cost a dozen process starts per call.
//
//   fake_tool_record NAME LOG LOCK STDOUT_FILE STDERR_FILE READ_STDIN [VAR...] -- ARG...
//
// Appends one record to LOG while holding an exclusive lock on LOCK:
//   CALL <NAME> <euid> <number of ARGs>
//   ARG <bytes>\n<arg>            for each ARG
//   ENV <VAR> <bytes>\n<value>    for each VAR that is set
//   STDIN <bytes>\n<content>      all of standard input, when READ_STDIN is 1
//                                 and standard input is no terminal
//   END
// then copies STDOUT_FILE to standard output and STDERR_FILE to standard
// error. Exits 97 when the record could not be written, else 0.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

struct buffer {
  char* data;
  size_t size;
  size_t capacity;
};

static void reserve(struct buffer* b, size_t more) {
  if (b->size + more <= b->capacity) return;
  size_t capacity = b->capacity ? b->capacity : 4096;
  while (capacity < b->size + more) capacity *= 2;
  b->data = realloc(b->data, capacity);
  if (!b->data) _exit(97);
  b->capacity = capacity;
}

static void append(struct buffer* b, const char* data, size_t length) {
  reserve(b, length);
  memcpy(b->data + b->size, data, length);
  b->size += length;
}

static void append_text(struct buffer* b, const char* text) { append(b, text, strlen(text)); }

// "<kind> <bytes>\n<value>\n", with an optional name between kind and size.
static void append_field(struct buffer* b, const char* kind, const char* name, const char* value, size_t length) {
  char head[256];
  if (name)
    snprintf(head, sizeof head, "%s %s %zu\n", kind, name, length);
  else
    snprintf(head, sizeof head, "%s %zu\n", kind, length);
  append_text(b, head);
  append(b, value, length);
  append_text(b, "\n");
}

static int write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

static void read_all(int fd, struct buffer* into) {
  for (;;) {
    reserve(into, 65536);
    const ssize_t n = read(fd, into->data + into->size, into->capacity - into->size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    into->size += (size_t)n;
  }
}

static void copy_file_to(const char* path, int out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (write_all(out, chunk, (size_t)n) != 0) break;
  }
  close(fd);
}

int main(int argc, char** argv) {
  if (argc < 8) return 97;
  const char* name = argv[1];
  const char* log_path = argv[2];
  const char* lock_path = argv[3];
  const char* stdout_file = argv[4];
  const char* stderr_file = argv[5];
  const int read_stdin = strcmp(argv[6], "1") == 0;
  int args_at = 7;
  while (args_at < argc && strcmp(argv[args_at], "--") != 0) ++args_at;
  if (args_at == argc) return 97;
  const int first_var = 7, end_vars = args_at;
  ++args_at;

  // A caller that closed its end of our output must not cost the record.
  signal(SIGPIPE, SIG_IGN);

  struct buffer record = {0};
  char head[512];
  snprintf(head, sizeof head, "CALL %s %d %d\n", name, (int)geteuid(), argc - args_at);
  append_text(&record, head);
  for (int i = args_at; i < argc; ++i) append_field(&record, "ARG", NULL, argv[i], strlen(argv[i]));
  for (int i = first_var; i < end_vars; ++i) {
    const char* value = getenv(argv[i]);
    if (value) append_field(&record, "ENV", argv[i], value, strlen(value));
  }
  if (read_stdin && !isatty(0)) {
    struct buffer input = {0};
    read_all(0, &input);
    append_field(&record, "STDIN", NULL, input.data ? input.data : "", input.size);
    free(input.data);
  }
  append_text(&record, "END\n");

  const int lock = open(lock_path, O_RDONLY | O_CLOEXEC);
  const int log = open(log_path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (lock < 0 || log < 0) return 97;
  while (flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) return 97;
  const int written = write_all(log, record.data, record.size);
  close(log);
  close(lock);
  if (written != 0) return 97;

  copy_file_to(stdout_file, 1);
  copy_file_to(stderr_file, 2);
  return 0;
}
