// Writes the facts as the dashboard gets them (factsJson) to the file named by its one argument,
// for the page's modules run outside the page (node's tests and benchmarks). Exit status 1, with a
// line on standard error, when the file cannot be written.

#include <cstdio>

#include "base/facts.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: page_facts FILE\n", stderr);
    return 2;
  }
  const std::string& facts = monitor::factsJson();
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(facts.data(), 1, facts.size(), f) != facts.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "page_facts: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
