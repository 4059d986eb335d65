/* A library that tells when a program loads it: its constructor appends the process's user id to the
 * file named by VOQ_LOAD_MARKER. Tests hand it to openvpn (as a plugin, or a PKCS#11 provider) where
 * it must never be loaded. Built without the sanitizers, so that any program can load it. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void voq_load_marker_loaded(void) {
  const char* path = getenv("VOQ_LOAD_MARKER");
  if (path == NULL || *path == '\0') return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[64];
  const int length = snprintf(text, sizeof text, "loaded by uid %d\n", (int)getuid());
  if (length > 0 && write(fd, text, (size_t)length) < 0) {
    /* Nothing to tell: the file stays as it is. */
  }
  close(fd);
}
