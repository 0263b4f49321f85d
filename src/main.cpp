#include "app/heap_settings.hpp"
#include "app/shell.hpp"

int main(int argc, char** argv) {
  // Before any thread: a failover's connection must not leave its buffers in the heap.
  kestrune::fix_heap_settings();
  return kestrune::run(argc, argv);
}
