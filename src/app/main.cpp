#include <span>

#include "app/entry.hpp"

int main(int argc, char** argv) { return larkspan::app::main(std::span<char*>(argv, static_cast<std::size_t>(argc))); }
