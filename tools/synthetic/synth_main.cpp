// Writes synthetic documents as JSON lines: {"kind","language","text","spans":[...]}.
// Usage: larkspan-synth [--seed N] [--documents N]
#include <cstdlib>
#include <iostream>
#include <string>

#include "synthetic/synthetic_corpus.hpp"

// Options are read in pairs, and an unknown one ends the run with status 2 before anything is
// written to standard output. All documents come from one generator, so a longer run with the same
// seed begins with the same documents.
int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  long documents = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--documents") {
      documents = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      std::cerr << "usage: larkspan-synth [--seed N] [--documents N]\n";
      return 2;
    }
  }
  larkspan::synthetic::SyntheticCorpus corpus(seed);
  for (long i = 0; i < documents; ++i) std::cout << corpus.next().to_json().dump() << "\n";
  return 0;
}
