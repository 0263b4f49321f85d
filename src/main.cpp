#include "app/shell.hpp"

int main(int argc, char** argv) {
  return kestrune::run(argc, argv);
}
