#include <sys/stat.h>

#include <span>

#include "app/entry.hpp"

int main(int argc, char** argv) {
  // Everything this program creates (private state, staging, the delivery, library scratch files)
  // is for its user alone, whatever umask the shell passed down.
  ::umask(077);
  return larkspan::app::main(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
