/* Answers like a Core asked for its bootstrap: one JSON document on standard output, exit 0. */
#include <string.h>
#include <unistd.h>

#include "bootstrap_document.h"

int main(void) {
  const char* data = bootstrap_document;
  size_t left = strlen(bootstrap_document);
  while (left > 0) {
    ssize_t written = write(STDOUT_FILENO, data, left);
    if (written <= 0) return 1;
    data += written;
    left -= (size_t)written;
  }
  return 0;
}
