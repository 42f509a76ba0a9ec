// Entry point. The command tree is being built; until then the program only
// reports its version.
#include <cstdio>

int main() {
  std::printf("orvane-sync version 1.0.15\n");
  return 0;
}
